// The generated module tables: their layout holds together, the type
// numbers that code names are the types it means, and the component
// indices that the stack uses are those of the tables.

#include "h323/AsnModule.h"

#include "h323/EndpointAddress.h"
#include "h323/tables/H225_module.h"
#include "h323/tables/H245_module.h"
#include "h323/tables/H4501_module.h"
#include "h323/tables/H4502_module.h"
#include "h323/tables/H4503_module.h"
#include "h323/tables/H4504_module.h"
#include "h323/tables/H4505_module.h"
#include "h323/tables/H4506_module.h"
#include "h323/tables/H4507_module.h"
#include "h323/tables/Q931_module.h"
#include "h323/tables/V150_module.h"
#include "h323/tables/ZV_module.h"
#include "tests/h323/AsnFixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const AsnModule* const kModules[] = {
    &Q931_module,  &H225_module,  &H245_module,  &H4501_module, &H4502_module, &H4503_module, &H4504_module,
    &H4505_module, &H4506_module, &H4507_module, &ZV_module,    &V150_module,  &Fixture_module,
};

bool Constructed(AsnType kind) {
    return kind == ASN_SEQUENCE || kind == ASN_SEQUENCE_OF || kind == ASN_SET_OF || kind == ASN_CHOICE ||
           kind == ASN_ENUMERATED || kind == ASN_SET;
}

TEST(AsnModuleTest, EveryTableHoldsTogether) {
    for (const AsnModule* module : kModules) {
        SCOPED_TRACE(module->name);
        ASSERT_GT(module->typeCount, 0);
        for (int c = 1; c <= module->charsetCount; ++c) {
            const char* charset = module->Charset(c);
            ASSERT_NE(charset, nullptr);
            for (std::size_t i = 1; charset[i] != 0; ++i)
                EXPECT_LT(charset[i - 1], charset[i]) << "an alphabet is in code order";
        }
        for (int t = 1; t <= module->typeCount; ++t) {
            const AsnRef* type = module->Type(t);
            SCOPED_TRACE(type->name);
            EXPECT_NE(type->name[0], 0);
            EXPECT_LE(type->charset, module->charsetCount);
            int components = 0;
            if (type->kind == ASN_SEQUENCE || type->kind == ASN_CHOICE)
                components = type->rootCount + type->extensionCount;
            else if (type->kind == ASN_SEQUENCE_OF || type->kind == ASN_SET_OF)
                components = 1;
            if (components == 0)
                continue;
            ASSERT_NE(type->firstField, 0);
            ASSERT_LE(type->firstField + components - 1, module->fieldCount);
            int optional = 0;
            for (int i = 0; i < components; ++i) {
                const AsnField* field = module->Field(type->firstField + i);
                EXPECT_FALSE(Constructed(field->kind)) << field->name << " is written inline";
                if (field->kind == ASN_TYPE_REF) {
                    EXPECT_GE(field->typeRef, 1) << field->name;
                    EXPECT_LE(field->typeRef, module->typeCount) << field->name;
                }
                EXPECT_LE(field->charset, module->charsetCount);
                if (i < type->rootCount && field->optional)
                    ++optional;
            }
            if (type->kind == ASN_SEQUENCE) {
                EXPECT_EQ(optional, type->optionalCount);
            }
        }
    }
}

TEST(AsnModuleTest, TheModulesTheStackCarries) {
    struct Module {
        const AsnModule* module;
        const char* name;
    };
    const Module modules[] = {
        {&Q931_module, "Q931-MESSAGES"},
        {&H225_module, "H323-MESSAGES"},
        {&H245_module, "MULTIMEDIA-SYSTEM-CONTROL"},
        {&H4501_module, "H4501-Supplementary-ServiceAPDU-Structure"},
        {&H4502_module, "Call-Transfer-Operations"},
        {&H4503_module, "Call-Diversion-Operations"},
        {&H4504_module, "Call-Hold-Operations"},
        {&H4505_module, "Call-Park-Pickup-Operations"},
        {&H4506_module, "Call-Waiting-Operations"},
        {&H4507_module, "Message-Waiting-Indication-Operations"},
        {&ZV_module, "Zentravox-H323-Extentions"},
        {&V150_module, "V150MOIP-CAPABILITY"},
    };
    for (const Module& m : modules)
        EXPECT_STREQ(m.module->name, m.name);
    EXPECT_EQ(Q931_module.typeCount, 1);
    EXPECT_EQ(V150_module.typeCount, 14);
    EXPECT_EQ(ZV_module.typeCount, 32);
    // The Q.931 message: SET OF OCTET STRING (SIZE (0..65535)).
    const AsnRef* q931 = Q931_module.Type(Q931_Q931_Message);
    EXPECT_EQ(q931->kind, ASN_SET_OF);
    const AsnField* element = Q931_module.Field(q931->firstField);
    EXPECT_EQ(element->kind, ASN_OCTET_STRING);
    EXPECT_EQ(element->upperBound, 65535u);
}

// The types the stack makes as roots, by the constant it names them with.
TEST(AsnModuleTest, RootTypesAreTheTypesTheirNumbersName) {
    struct Root {
        const AsnModule* module;
        int type;
        const char* name;
    };
    const Root roots[] = {
        {&H225_module, H225_H323_UserInformation, "H323-UserInformation"},
        {&H225_module, H225_SequenceOf_OctetString, "SequenceOf_OctetString"},
        {&H225_module, H225_GatewayInfo, "GatewayInfo"},
        {&H225_module, H225_McuInfo, "McuInfo"},
        {&H225_module, H225_TerminalInfo, "TerminalInfo"},
        {&H225_module, H225_GatekeeperInfo, "GatekeeperInfo"},
        {&H225_module, H225_VendorIdentifier, "VendorIdentifier"},
        {&H225_module, H225_NonStandardParameter, "NonStandardParameter"},
        {&H225_module, H225_PartyNumber, "PartyNumber"},
        {&H225_module, H225_RasMessage, "RasMessage"},
        {&H245_module, H245_MultimediaSystemControlMessage, "MultimediaSystemControlMessage"},
        {&H245_module, H245_NonStandardParameter, "NonStandardParameter"},
        {&H245_module, H245_VideoCapability, "VideoCapability"},
        {&H245_module, H245_AudioCapability, "AudioCapability"},
        {&H245_module, H245_DataApplicationCapability, "DataApplicationCapability"},
        {&H245_module, H245_UserInputCapability, "UserInputCapability"},
        {&H245_module, H245_AudioTelephonyEventCapability, "AudioTelephonyEventCapability"},
        {&H245_module, H245_OpenLogicalChannel, "OpenLogicalChannel"},
        {&H245_module, H245_MultiplePayloadStream, "MultiplePayloadStream"},
        {&H245_module, H245_TransportAddress, "TransportAddress"},
        {&H245_module, H245_SequenceOf_ModeDescription, "SequenceOf_ModeDescription"},
        {&H4501_module, H4501_H4501SupplementaryService, "H4501SupplementaryService"},
        {&H4501_module, H4501_AliasAddress, "AliasAddress"},
        {&H4501_module, H4501_Code, "Code"},
        {&H4501_module, H4501_EndpointAddress, "EndpointAddress"},
        {&H4502_module, H4502_CTInitiateArg, "CTInitiateArg"},
        {&H4502_module, H4502_CTSetupArg, "CTSetupArg"},
        {&H4502_module, H4502_CTUpdateArg, "CTUpdateArg"},
        {&H4502_module, H4502_SubaddressTransferArg, "SubaddressTransferArg"},
        {&H4502_module, H4502_CTCompleteArg, "CTCompleteArg"},
        {&H4502_module, H4502_CTActiveArg, "CTActiveArg"},
        {&H4502_module, H4502_CTIdentifyRes, "CTIdentifyRes"},
        {&H4503_module, H4503_CallReroutingArg, "CallReroutingArg"},
        {&H4503_module, H4503_DivertingLegInformation2Arg, "DivertingLegInformation2Arg"},
        {&H4505_module, H4505_CpRequestArg, "CpRequestArg"},
        {&H4505_module, H4505_CpRequestRes, "CpRequestRes"},
        {&H4505_module, H4505_CpSetupArg, "CpSetupArg"},
        {&H4505_module, H4505_CpSetupRes, "CpSetupRes"},
        {&H4505_module, H4505_GroupIndicationOnArg, "GroupIndicationOnArg"},
        {&H4505_module, H4505_GroupIndicationOffArg, "GroupIndicationOffArg"},
        {&H4505_module, H4505_PickrequArg, "PickrequArg"},
        {&H4505_module, H4505_PickrequRes, "PickrequRes"},
        {&H4505_module, H4505_PickupArg, "PickupArg"},
        {&H4505_module, H4505_PickExeArg, "PickExeArg"},
        {&H4505_module, H4505_CpNotifyArg, "CpNotifyArg"},
        {&H4505_module, H4505_CpickupNotifyArg, "CpickupNotifyArg"},
        {&H4507_module, H4507_MWIActivateArg, "MWIActivateArg"},
        {&H4507_module, H4507_MWIDeactivateArg, "MWIDeactivateArg"},
        {&H4507_module, H4507_MWIInterrogateArg, "MWIInterrogateArg"},
        {&H4507_module, H4507_MWIInterrogateRes, "MWIInterrogateRes"},
        {&ZV_module, ZV_RegistrationRequestExt, "RegistrationRequestExt"},
        {&ZV_module, ZV_DisengageRequestExt, "DisengageRequestExt"},
        {&V150_module, V150_V150MoIPCapability, "V150MoIPCapability"},
    };
    for (const Root& r : roots) {
        const AsnRef* type = r.module->Type(r.type);
        ASSERT_NE(type, nullptr) << r.name;
        EXPECT_STREQ(type->name, r.name);
    }
}

// The 0-based index of a named component of a type, -1 when it has none.
int Component(const AsnModule& module, int typeIndex, const char* name) {
    const AsnRef* type = module.Type(typeIndex);
    if (type == nullptr || type->firstField == 0)
        return -1;
    for (int i = 0; i < type->rootCount + type->extensionCount; ++i) {
        if (std::strcmp(module.Field(type->firstField + i)->name, name) == 0)
            return i;
    }
    return -1;
}

// The type a component refers to.
int TypeOf(const AsnModule& module, int typeIndex, const char* name) {
    int index = Component(module, typeIndex, name);
    return index < 0 ? 0 : module.Field(module.Type(typeIndex)->firstField + index)->typeRef;
}

TEST(AsnModuleTest, ComponentIndicesThatTheStackUses) {
    struct Cited {
        const AsnModule* module;
        int type;
        const char* component;
        int index;
    };
    const Cited cited[] = {
        {&H225_module, H225_Setup_UUIE, "conferenceID", 9},
        {&H225_module, H225_Setup_UUIE, "fastStart", 19},
        {&H225_module, H225_CallProceeding_UUIE, "fastStart", 7},
        {&H225_module, H225_Connect_UUIE, "fastStart", 8},
        {&H225_module, H225_Alerting_UUIE, "fastStart", 7},
        {&H225_module, H225_Progress_UUIE, "fastStart", 7},
        {&H225_module, H225_Facility_UUIE, "h245Address", 11},
        {&H225_module, H225_H323_UU_PDU_h323_message_body, "setup", 0},
        {&H225_module, H225_H323_UU_PDU_h323_message_body, "releaseComplete", 5},
        {&H225_module, H225_H323_UU_PDU_h323_message_body, "facility", 6},
        {&H225_module, H225_H323_UU_PDU_h323_message_body, "progress", 7},
        {&H225_module, H225_H323_UU_PDU_h323_message_body, "empty", 8},
        {&H225_module, H225_H323_UU_PDU_h323_message_body, "notify", 12},
        {&H225_module, H225_FacilityReason, "startH245", 5},
        {&H225_module, H225_ReleaseCompleteReason, "unreachableDestination", 2},
        {&H225_module, H225_ReleaseCompleteReason, "destinationRejection", 3},
        {&H225_module, H225_ReleaseCompleteReason, "adaptiveBusy", 9},
        {&H225_module, H225_ReleaseCompleteReason, "inConf", 10},
        {&H225_module, H225_ReleaseCompleteReason, "undefinedReason", 11},
        {&H225_module, H225_ReleaseCompleteReason, "nonStandardReason", 17},
        {&H225_module, H225_ReleaseCompleteReason, "invalidCID", 22},
        {&H225_module, H225_RasMessage, "gatekeeperRequest", 0},
        {&H225_module, H225_RasMessage, "registrationRequest", 3},
        {&H225_module, H225_RasMessage, "unregistrationRequest", 6},
        {&H225_module, H225_RasMessage, "admissionRequest", 9},
        {&H225_module, H225_RasMessage, "disengageRequest", 15},
        {&H225_module, H225_RasMessage, "disengageReject", 17},
        {&H225_module, H225_RasMessage, "nonStandardMessage", 23},
        {&H225_module, H225_AliasAddress, "dialedDigits", 0},
        {&H225_module, H225_AliasAddress, "h323-ID", 1},
        {&H225_module, H225_AliasAddress, "url-ID", 2},
        {&H245_module, H245_MultimediaSystemControlMessage, "request", 0},
        {&H245_module, H245_MultimediaSystemControlMessage, "indication", 3},
        {&H245_module, H245_RequestMessage, "closeLogicalChannel", 4},
        {&H245_module, H245_ResponseMessage, "masterSlaveDeterminationAck", 1},
        {&H245_module, H245_ResponseMessage, "masterSlaveDeterminationReject", 2},
        {&H245_module, H245_ResponseMessage, "terminalCapabilitySetReject", 4},
        {&H245_module, H245_ResponseMessage, "openLogicalChannelReject", 6},
        {&H245_module, H245_ResponseMessage, "requestModeAck", 14},
        {&H245_module, H245_AudioCapability, "g711Alaw64k", 1},
        {&H245_module, H245_AudioCapability, "g711Ulaw64k", 3},
        {&H245_module, H245_AudioCapability, "g722-64k", 5},
        {&H245_module, H245_AudioCapability, "g7231", 8},
        {&H245_module, H245_AudioCapability, "g729", 10},
        {&H245_module, H245_AudioCapability, "g729AnnexA", 11},
        {&H245_module, H245_AudioCapability, "g729wAnnexB", 14},
        {&H245_module, H245_AudioCapability, "g729AnnexAwAnnexB", 15},
        {&H245_module, H245_Capability, "receiveAndTransmitVideoCapability", 3},
        {&H245_module, H245_Capability, "receiveAndTransmitAudioCapability", 6},
        {&H245_module, H245_Capability, "receiveAndTransmitDataApplicationCapability", 9},
        {&H245_module, H245_Capability, "receiveUserInputCapability", 15},
        {&H245_module, H245_Capability, "receiveRTPAudioTelephonyEventCapability", 22},
        {&H245_module, H245_Capability, "multiplePayloadStreamCapability", 25},
        {&H245_module, H245_VideoCapability, "h261VideoCapability", 1},
        {&H245_module, H245_VideoCapability, "h263VideoCapability", 3},
        {&H245_module, H245_UserInputCapability, "basicString", 1},
        {&H245_module, H245_UserInputCapability, "dtmf", 4},
        {&H245_module, H245_MultiplexCapability, "h2250Capability", 4},
        {&H245_module, H245_OpenLogicalChannel_reverseLogicalChannelParameters_multiplexParameters,
         "h2250LogicalChannelParameters", 2},
        {&H4501_module, H4501_EndpointAddress, "destinationAddress", EndpointAddress::kDestinationAddress},
        {&H4501_module, H4501_AliasAddress, "dialedDigits", EndpointAddress::kDialedDigits},
        {&H4501_module, H4501_AliasAddress, "h323-ID", EndpointAddress::kH323ID},
        {&ZV_module, ZV_ExtendedServiceArg, "startBlanking", 0},
        {&ZV_module, ZV_ExtendedServiceArg, "event", 3},
        {&ZV_module, ZV_WrapUpDoneArg, "extendDuration", 1},
        {&V150_module, V150_V150MoIPCapability, "modemRelayType", 1},
        {&V150_module, V150_V150MoIPCapability, "sprtParameters", 4},
        {&V150_module, V150_V150MoIPCapability, "compressionMode", 6},
        {&V150_module, V150_V150MoIPCapability, "delayedJMEnabled", 7},
        {&V150_module, V150_V150MoIPCapability_gatewayType, "dtcx", 2},
        {&V150_module, V150_V150MoIPCapability_sprtParameters, "maxWindowSizeChannel2", 4},
        {&V150_module, V150_V150MoIPCapability_modulationSupport, "v92Digital", 15},
        {&V150_module, V150_V150MoIPCapability_compressionMode, "v42bis", 2},
    };
    for (const Cited& c : cited)
        EXPECT_EQ(Component(*c.module, c.type, c.component), c.index)
            << c.module->Type(c.type)->name << "." << c.component;

    // The fastStart list of the H.225.0 module is its SEQUENCE OF OCTET STRING.
    EXPECT_EQ(TypeOf(H225_module, H225_Setup_UUIE, "fastStart"), H225_SequenceOf_OctetString);
}

TEST(AsnModuleTest, TypesOfOneNameFromDifferentModulesStayApart) {
    // H.225.0's own NonStandardParameter names its identifier by a CHOICE;
    // the H.235 one that H.225.0 imports by an OBJECT IDENTIFIER.
    int own = TypeOf(H225_module, H225_NonStandardParameter, "nonStandardIdentifier");
    EXPECT_EQ(H225_module.Type(own)->kind, ASN_CHOICE);
    const AsnRef* h235 = H225_module.Type(H225_H235_NonStandardParameter);
    EXPECT_STREQ(h235->name, "NonStandardParameter");
    EXPECT_EQ(H225_module.Field(h235->firstField)->kind, ASN_OBJECT_IDENTIFIER);
    // H.245's H221 identifier is not extensible, H.225.0's is.
    int h245Identifier = TypeOf(H225_module, H225_H245_NonStandardParameter, "nonStandardIdentifier");
    int h245H221 = TypeOf(H225_module, h245Identifier, "h221NonStandard");
    EXPECT_EQ(H225_module.Type(h245H221)->extensible, 0);
    EXPECT_EQ(H225_module.Type(H225_H221NonStandard)->extensible, 1);
}

TEST(AsnModuleTest, AnExplicitImportWinsOverALocalDefinition) {
    // H.450.4 defines an Extension of its own but imports H.450.1's, whose
    // identifier is a Code; MixedExtension uses the imported one.
    int extension = TypeOf(H4504_module, H4504_MixedExtension, "extension");
    EXPECT_EQ(extension, H4504_Extension);
    EXPECT_EQ(TypeOf(H4504_module, extension, "extensionId"), H4504_Code);
    int named = 0;
    for (int t = 1; t <= H4504_module.typeCount; ++t)
        named += std::strcmp(H4504_module.Type(t)->name, "Extension") == 0;
    EXPECT_EQ(named, 1) << "the shadowed local definition is left out";
}

TEST(AsnModuleTest, SequenceOfTypesAreSharedOnlyWhereTheirConstraintsAgree) {
    // Setup-UUIE's fastStart and parallelH245Control are one unconstrained
    // SEQUENCE OF OCTET STRING; H.225.0's tokens of a fixed size are not.
    EXPECT_EQ(TypeOf(H225_module, H225_Setup_UUIE, "parallelH245Control"), H225_SequenceOf_OctetString);
    for (int t = 1; t <= H225_module.typeCount; ++t) {
        const AsnRef* type = H225_module.Type(t);
        if (type->kind != ASN_SEQUENCE_OF || t == H225_SequenceOf_OctetString)
            continue;
        const AsnField* element = H225_module.Field(type->firstField);
        if (element->kind == ASN_OCTET_STRING) {
            EXPECT_TRUE(type->constrained || element->constrained) << type->name;
        }
    }
}

}  // namespace
