#include "app/phone/PhoneSignalling.h"

void PhoneSignalling::MakeBlf() {}

void PhoneSignalling::RemoveBlf() {}
