#include "app/phone/PhoneSignalling.h"

void PhoneSignalling::MakeBlf() {
    if (!blf_)
        blf_ = std::make_unique<Blf>();
}

void PhoneSignalling::RemoveBlf() { blf_.reset(); }
