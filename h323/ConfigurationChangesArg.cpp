/*
 * Builds the notice of a configuration change from four texts that are put in at construction, and
 * lets the remote party's name and number be set afterwards, or hands a received encoding to
 * ServiceArg.
 */
#include "h323/ConfigurationChangesArg.h"

#include "h323/tables/ZV_module.h"

namespace {

using Changes = ZV::ConfigurationChangesArg;

}  // namespace

ConfigurationChangesArg::ConfigurationChangesArg(OSBuf* encoded)
    : ServiceArg(ZV_module, ZV_ConfigurationChangesArg, encoded) {}

ConfigurationChangesArg::ConfigurationChangesArg(const char* object, const char* guid, const char* confMaster,
                                                 const char* flags)
    : ServiceArg(ZV_module, ZV_ConfigurationChangesArg) {
    Add(Changes::object, TextOf(object));
    Add(Changes::guid, TextOf(guid));
    Add(Changes::confMaster, TextOf(confMaster));
    Add(Changes::flags, TextOf(flags));
}

// The old component is dropped first, so setting A and then B leaves B alone.
void ConfigurationChangesArg::AddRemoteName(const char* name) {
    Drop(Changes::remoteName);
    Add(Changes::remoteName, TextOf(name));
}

// Replaces an earlier number in the same way as AddRemoteName.
void ConfigurationChangesArg::AddRemoteNumber(const char* number) {
    Drop(Changes::remoteNumber);
    Add(Changes::remoteNumber, TextOf(number));
}
