#include "app/phone/PhoneSignalling.h"

#include "app/phone/CPhoneApp.h"

void PhoneSignalling::MakeBlf() {
    if (!blf_)
        blf_ = std::make_unique<Blf>();
    // The feed, by TCP with the busy-lamp option, else by multicast.
    if (auto* app = dynamic_cast<CPhoneApp*>(theApp); app != nullptr && !feed_)
        feed_ = std::make_unique<BlfFeed>(*blf_, app->FeedStation(), app->blf_tcp);
}

void PhoneSignalling::RemoveBlf() {
    feed_.reset();
    blf_.reset();
}
