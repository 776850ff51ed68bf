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

// The structural checks run over this list alone, so a table left out of it goes unchecked.
// Fixture_module, the tests' own table, has to obey the same layout rules as those of the stack.
const AsnModule* const kModules[] = {
    &Q931_module,  &H225_module,  &H245_module,  &H4501_module, &H4502_module, &H4503_module, &H4504_module,
    &H4505_module, &H4506_module, &H4507_module, &ZV_module,    &V150_module,  &Fixture_module,
};

// The kinds that need a type entry of their own. A component must refer to such a type through
// ASN_TYPE_REF and typeRef, so a kind missing here could be written inline without the table test
// noticing.
bool Constructed(AsnType kind) {
    return kind == ASN_SEQUENCE || kind == ASN_SEQUENCE_OF || kind == ASN_SET_OF || kind == ASN_CHOICE ||
           kind == ASN_ENUMERATED || kind == ASN_SET;
}

// Walks each module's alphabets, then its types, and from each type the run of fields that
// firstField and the component counts mark out. A failed ASSERT ends the whole test, so the
// modules after it go unchecked, while EXPECT lets the walk go on.
TEST(AsnModuleTest, EveryTableHoldsTogether) {
    for (const AsnModule* module : kModules) {
        SCOPED_TRACE(module->name);
        // Without this an empty table would pass, since the type loop would run zero times.
        ASSERT_GT(module->typeCount, 0);
        // Alphabets are numbered from 1 to charsetCount inclusive. The charset checks below set no
        // lower bound, so 0 passes there.
        for (int c = 1; c <= module->charsetCount; ++c) {
            const char* charset = module->Charset(c);
            ASSERT_NE(charset, nullptr);
            // The comparison is strict, so a repeated character fails as well as a misplaced one:
            // "ABB" fails at i = 2, where 'B' is not less than 'B'.
            for (std::size_t i = 1; charset[i] != 0; ++i)
                EXPECT_LT(charset[i - 1], charset[i]) << "an alphabet is in code order";
        }
        for (int t = 1; t <= module->typeCount; ++t) {
            const AsnRef* type = module->Type(t);
            SCOPED_TRACE(type->name);
            EXPECT_NE(type->name[0], 0);
            EXPECT_LE(type->charset, module->charsetCount);
            // The number of consecutive fields the type owns. It stays 0 for the kinds not handled
            // below, among them ASN_SET and ASN_ENUMERATED, whose fields this test therefore does
            // not look at.
            int components = 0;
            // Extension additions follow the root components in one run, so the counts add up: 3
            // root components and 2 additions make 5 fields. A SEQUENCE OF or SET OF owns one
            // field, its element.
            if (type->kind == ASN_SEQUENCE || type->kind == ASN_CHOICE)
                components = type->rootCount + type->extensionCount;
            else if (type->kind == ASN_SEQUENCE_OF || type->kind == ASN_SET_OF)
                components = 1;
            // An empty SEQUENCE may have firstField 0, so the checks of the run must not reach it.
            if (components == 0)
                continue;
            ASSERT_NE(type->firstField, 0);
            // The last field of the run must still lie in the table. With firstField 10 and 5
            // components the run is 10 to 14, so fieldCount must be at least 14; without the - 1 a
            // run ending exactly at the table's end would fail.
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
                // Only root components count towards optionalCount. The test on i relies on the
                // root coming first in the run: with rootCount 3, indices 0 to 2 are counted and
                // an optional addition at index 3 is not.
                if (i < type->rootCount && field->optional)
                    ++optional;
            }
            // A CHOICE or a list is not held to this count, since a CHOICE carries one alternative
            // and a list has a single element type.
            if (type->kind == ASN_SEQUENCE) {
                EXPECT_EQ(optional, type->optionalCount);
            }
        }
    }
}

// Ties each module variable to the ASN.1 module name stored in its table, so a table generated
// under the wrong variable shows up, and pins the size of three of them. The fixture is absent
// because the stack does not carry it.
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
    // Exact counts, so a table that gains or loses a type fails here until the number is changed
    // with it.
    EXPECT_EQ(Q931_module.typeCount, 1);
    EXPECT_EQ(V150_module.typeCount, 14);
    EXPECT_EQ(ZV_module.typeCount, 32);
    // The Q.931 message: SET OF OCTET STRING (SIZE (0..65535)).
    const AsnRef* q931 = Q931_module.Type(Q931_Q931_Message);
    EXPECT_EQ(q931->kind, ASN_SET_OF);
    // For a list type firstField is the element itself, so the size limit of the octet strings is
    // read from there.
    const AsnField* element = Q931_module.Field(q931->firstField);
    EXPECT_EQ(element->kind, ASN_OCTET_STRING);
    // The bound is inclusive: 65535 is the longest element allowed, and the largest length that
    // fits in 16 bits.
    EXPECT_EQ(element->upperBound, 65535u);
}

// The types the stack makes as roots, by the constant it names them with.
TEST(AsnModuleTest, RootTypesAreTheTypesTheirNumbersName) {
    struct Root {
        const AsnModule* module;
        int type;
        const char* name;
    };
    // Type numbers are local to a module, so a constant has meaning only with the table of its own
    // prefix. That is why NonStandardParameter is listed for both H.225.0 and H.245. A type that
    // the stack begins to make as a root needs a row here, as nothing in this test would find it
    // otherwise.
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
    // Only the name is compared, so a type whose components changed under the same name still
    // passes here. The index test further down looks at components.
    for (const Root& r : roots) {
        const AsnRef* type = r.module->Type(r.type);
        // The next line reads through the pointer, so the test has to end here on null.
        ASSERT_NE(type, nullptr) << r.name;
        EXPECT_STREQ(type->name, r.name);
    }
}

// The 0-based index of a named component of a type, -1 when it has none.
int Component(const AsnModule& module, int typeIndex, const char* name) {
    const AsnRef* type = module.Type(typeIndex);
    if (type == nullptr || type->firstField == 0)
        return -1;
    // Root components and additions are searched as one run, so an addition's index continues
    // after the root: with 4 root components the first addition has index 4.
    for (int i = 0; i < type->rootCount + type->extensionCount; ++i) {
        // The comparison is on the ASN.1 spelling, so a caller passes "h323-ID" and not the C++
        // form h323_ID.
        if (std::strcmp(module.Field(type->firstField + i)->name, name) == 0)
            return i;
    }
    return -1;
}

// The type a component refers to.
int TypeOf(const AsnModule& module, int typeIndex, const char* name) {
    // The index is 0-based within the type, while Field takes a number within the whole table, so
    // firstField is added back below: firstField 20 and index 3 read field 23.
    int index = Component(module, typeIndex, name);
    // A missing component gives 0, which lies outside the type numbers, as those begin at 1. The
    // type needs no null check of its own, since an index of 0 or more was found in it.
    return index < 0 ? 0 : module.Field(module.Type(typeIndex)->firstField + index)->typeRef;
}

// The generated names, by which the stack writes every index, are the
// indices of the components they name: in the root and among the extension
// additions, kept by C++ (auto, default), of a type named with its module's
// prefix and of a type that shares another's components.
TEST(AsnModuleTest, GeneratedNamesAreTheIndicesOfTheirComponents) {
    struct Cited {
        const AsnModule* module;
        int type;
        const char* component;
        int index;
    };
    // Each row gives one component twice, as the text in the table and as the generated constant,
    // and the two agree only if the positions match. The C++ spelling differs where it must:
    // hyphens turn into underscores, as in url-ID and url_ID, and the keywords auto and default
    // get one at the end. In a CHOICE the index says which alternative was chosen, so a shift by
    // one would turn one message into another.
    const Cited cited[] = {
        {&H225_module, H225_Setup_UUIE, "conferenceID", H225::Setup_UUIE::conferenceID},
        {&H225_module, H225_Setup_UUIE, "fastStart", H225::Setup_UUIE::fastStart},
        {&H225_module, H225_CallProceeding_UUIE, "fastStart", H225::CallProceeding_UUIE::fastStart},
        {&H225_module, H225_Connect_UUIE, "fastStart", H225::Connect_UUIE::fastStart},
        {&H225_module, H225_Alerting_UUIE, "fastStart", H225::Alerting_UUIE::fastStart},
        {&H225_module, H225_Progress_UUIE, "fastStart", H225::Progress_UUIE::fastStart},
        {&H225_module, H225_Facility_UUIE, "h245Address", H225::Facility_UUIE::h245Address},
        {&H225_module, H225_H323_UU_PDU_h323_message_body, "setup", H225::H323_UU_PDU_h323_message_body::setup},
        {&H225_module, H225_H323_UU_PDU_h323_message_body, "releaseComplete",
         H225::H323_UU_PDU_h323_message_body::releaseComplete},
        {&H225_module, H225_H323_UU_PDU_h323_message_body, "facility", H225::H323_UU_PDU_h323_message_body::facility},
        {&H225_module, H225_H323_UU_PDU_h323_message_body, "progress", H225::H323_UU_PDU_h323_message_body::progress},
        {&H225_module, H225_H323_UU_PDU_h323_message_body, "empty", H225::H323_UU_PDU_h323_message_body::empty},
        {&H225_module, H225_H323_UU_PDU_h323_message_body, "notify", H225::H323_UU_PDU_h323_message_body::notify},
        {&H225_module, H225_FacilityReason, "startH245", H225::FacilityReason::startH245},
        {&H225_module, H225_ReleaseCompleteReason, "unreachableDestination",
         H225::ReleaseCompleteReason::unreachableDestination},
        {&H225_module, H225_ReleaseCompleteReason, "destinationRejection",
         H225::ReleaseCompleteReason::destinationRejection},
        {&H225_module, H225_ReleaseCompleteReason, "adaptiveBusy", H225::ReleaseCompleteReason::adaptiveBusy},
        {&H225_module, H225_ReleaseCompleteReason, "inConf", H225::ReleaseCompleteReason::inConf},
        {&H225_module, H225_ReleaseCompleteReason, "undefinedReason", H225::ReleaseCompleteReason::undefinedReason},
        {&H225_module, H225_ReleaseCompleteReason, "nonStandardReason", H225::ReleaseCompleteReason::nonStandardReason},
        {&H225_module, H225_ReleaseCompleteReason, "invalidCID", H225::ReleaseCompleteReason::invalidCID},
        {&H225_module, H225_RasMessage, "gatekeeperRequest", H225::RasMessage::gatekeeperRequest},
        {&H225_module, H225_RasMessage, "registrationRequest", H225::RasMessage::registrationRequest},
        {&H225_module, H225_RasMessage, "unregistrationRequest", H225::RasMessage::unregistrationRequest},
        {&H225_module, H225_RasMessage, "admissionRequest", H225::RasMessage::admissionRequest},
        {&H225_module, H225_RasMessage, "disengageRequest", H225::RasMessage::disengageRequest},
        {&H225_module, H225_RasMessage, "disengageReject", H225::RasMessage::disengageReject},
        {&H225_module, H225_RasMessage, "nonStandardMessage", H225::RasMessage::nonStandardMessage},
        {&H225_module, H225_AliasAddress, "dialedDigits", H225::AliasAddress::dialedDigits},
        {&H225_module, H225_AliasAddress, "h323-ID", H225::AliasAddress::h323_ID},
        {&H225_module, H225_AliasAddress, "url-ID", H225::AliasAddress::url_ID},
        {&H245_module, H245_MultimediaSystemControlMessage, "request", H245::MultimediaSystemControlMessage::request},
        {&H245_module, H245_MultimediaSystemControlMessage, "indication",
         H245::MultimediaSystemControlMessage::indication},
        {&H245_module, H245_RequestMessage, "closeLogicalChannel", H245::RequestMessage::closeLogicalChannel},
        {&H245_module, H245_ResponseMessage, "masterSlaveDeterminationAck",
         H245::ResponseMessage::masterSlaveDeterminationAck},
        {&H245_module, H245_ResponseMessage, "masterSlaveDeterminationReject",
         H245::ResponseMessage::masterSlaveDeterminationReject},
        {&H245_module, H245_ResponseMessage, "terminalCapabilitySetReject",
         H245::ResponseMessage::terminalCapabilitySetReject},
        {&H245_module, H245_ResponseMessage, "openLogicalChannelReject",
         H245::ResponseMessage::openLogicalChannelReject},
        {&H245_module, H245_ResponseMessage, "requestModeAck", H245::ResponseMessage::requestModeAck},
        {&H245_module, H245_AudioCapability, "g711Alaw64k", H245::AudioCapability::g711Alaw64k},
        {&H245_module, H245_AudioCapability, "g711Ulaw64k", H245::AudioCapability::g711Ulaw64k},
        {&H245_module, H245_AudioCapability, "g722-64k", H245::AudioCapability::g722_64k},
        {&H245_module, H245_AudioCapability, "g7231", H245::AudioCapability::g7231},
        {&H245_module, H245_AudioCapability, "g729", H245::AudioCapability::g729},
        {&H245_module, H245_AudioCapability, "g729AnnexA", H245::AudioCapability::g729AnnexA},
        {&H245_module, H245_AudioCapability, "g729wAnnexB", H245::AudioCapability::g729wAnnexB},
        {&H245_module, H245_AudioCapability, "g729AnnexAwAnnexB", H245::AudioCapability::g729AnnexAwAnnexB},
        {&H245_module, H245_Capability, "receiveAndTransmitVideoCapability",
         H245::Capability::receiveAndTransmitVideoCapability},
        {&H245_module, H245_Capability, "receiveAndTransmitAudioCapability",
         H245::Capability::receiveAndTransmitAudioCapability},
        {&H245_module, H245_Capability, "receiveAndTransmitDataApplicationCapability",
         H245::Capability::receiveAndTransmitDataApplicationCapability},
        {&H245_module, H245_Capability, "receiveUserInputCapability", H245::Capability::receiveUserInputCapability},
        {&H245_module, H245_Capability, "receiveRTPAudioTelephonyEventCapability",
         H245::Capability::receiveRTPAudioTelephonyEventCapability},
        {&H245_module, H245_Capability, "multiplePayloadStreamCapability",
         H245::Capability::multiplePayloadStreamCapability},
        {&H245_module, H245_VideoCapability, "h261VideoCapability", H245::VideoCapability::h261VideoCapability},
        {&H245_module, H245_VideoCapability, "h263VideoCapability", H245::VideoCapability::h263VideoCapability},
        {&H245_module, H245_UserInputCapability, "basicString", H245::UserInputCapability::basicString},
        {&H245_module, H245_UserInputCapability, "dtmf", H245::UserInputCapability::dtmf},
        {&H245_module, H245_MultiplexCapability, "h2250Capability", H245::MultiplexCapability::h2250Capability},
        {&H245_module, H245_OpenLogicalChannel_reverseLogicalChannelParameters_multiplexParameters,
         "h2250LogicalChannelParameters",
         H245::OpenLogicalChannel_reverseLogicalChannelParameters_multiplexParameters::h2250LogicalChannelParameters},
        {&H4501_module, H4501_EndpointAddress, "destinationAddress", H4501::EndpointAddress::destinationAddress},
        {&H4501_module, H4501_AliasAddress, "dialedDigits", H4501::AliasAddress::dialedDigits},
        {&H4501_module, H4501_AliasAddress, "h323-ID", H4501::AliasAddress::h323_ID},
        {&ZV_module, ZV_ExtendedServiceArg, "startBlanking", ZV::ExtendedServiceArg::startBlanking},
        {&ZV_module, ZV_ExtendedServiceArg, "event", ZV::ExtendedServiceArg::event},
        {&ZV_module, ZV_WrapUpDoneArg, "extendDuration", ZV::WrapUpDoneArg::extendDuration},
        {&V150_module, V150_V150MoIPCapability, "modemRelayType", V150::V150MoIPCapability::modemRelayType},
        {&V150_module, V150_V150MoIPCapability, "sprtParameters", V150::V150MoIPCapability::sprtParameters},
        {&V150_module, V150_V150MoIPCapability, "compressionMode", V150::V150MoIPCapability::compressionMode},
        {&V150_module, V150_V150MoIPCapability, "delayedJMEnabled", V150::V150MoIPCapability::delayedJMEnabled},
        {&V150_module, V150_V150MoIPCapability_gatewayType, "dtcx", V150::V150MoIPCapability_gatewayType::dtcx},
        {&V150_module, V150_V150MoIPCapability_sprtParameters, "maxWindowSizeChannel2",
         V150::V150MoIPCapability_sprtParameters::maxWindowSizeChannel2},
        {&V150_module, V150_V150MoIPCapability_modulationSupport, "v92Digital",
         V150::V150MoIPCapability_modulationSupport::v92Digital},
        {&V150_module, V150_V150MoIPCapability_compressionMode, "v42bis",
         V150::V150MoIPCapability_compressionMode::v42bis},
        {&H225_module, H225_ScnConnectionAggregation, "auto", H225::ScnConnectionAggregation::auto_},
        {&H225_module, H225_SecurityServiceMode, "default", H225::SecurityServiceMode::default_},
        {&H225_module, H225_H245_NonStandardParameter, "data", H225::H245_NonStandardParameter::data},
        {&H4501_module, H4501_AddressInformation, "h323-ID", H4501::AddressInformation::h323_ID},
    };
    // A missing component yields -1, which no valid index equals, so a renamed component fails as
    // surely as a moved one. The type and component are printed because two numbers alone would
    // not tell which row failed.
    for (const Cited& c : cited)
        EXPECT_EQ(Component(*c.module, c.type, c.component), c.index)
            << c.module->Type(c.type)->name << "." << c.component;

    // The fastStart list of the H.225.0 module is its SEQUENCE OF OCTET STRING.
    EXPECT_EQ(TypeOf(H225_module, H225_Setup_UUIE, "fastStart"), H225_SequenceOf_OctetString);
}

// Definitions of one name can land in the same table from several ASN.1 modules. The test follows
// references to show that each constant leads to its own definition, using details in which they
// differ: the kind of the identifier and the extension marker.
TEST(AsnModuleTest, TypesOfOneNameFromDifferentModulesStayApart) {
    // H.225.0's own NonStandardParameter names its identifier by a CHOICE;
    // the H.235 one that H.225.0 imports by an OBJECT IDENTIFIER.
    int own = TypeOf(H225_module, H225_NonStandardParameter, "nonStandardIdentifier");
    EXPECT_EQ(H225_module.Type(own)->kind, ASN_CHOICE);
    const AsnRef* h235 = H225_module.Type(H225_H235_NonStandardParameter);
    // The H235 prefix exists in the C++ constant only. The stored name is the plain one, so a
    // search by name could not tell these types apart.
    EXPECT_STREQ(h235->name, "NonStandardParameter");
    // The identifier is the first component, so firstField reaches it directly. An OBJECT
    // IDENTIFIER is held in the field itself, so there is no typeRef to follow with TypeOf.
    EXPECT_EQ(H225_module.Field(h235->firstField)->kind, ASN_OBJECT_IDENTIFIER);
    // H.245's H221 identifier is not extensible, H.225.0's is.
    int h245Identifier = TypeOf(H225_module, H225_H245_NonStandardParameter, "nonStandardIdentifier");
    // Two steps down from the H.245 parameter: its identifier, then the h221NonStandard
    // alternative of that. Starting there is what leads to the H.245 form instead of H.225.0's own
    // H221NonStandard.
    int h245H221 = TypeOf(H225_module, h245Identifier, "h221NonStandard");
    // The marker matters on the wire: in the packed encoding an extensible SEQUENCE begins with
    // one more bit, so taking one definition for the other would misread what follows.
    EXPECT_EQ(H225_module.Type(h245H221)->extensible, 0);
    EXPECT_EQ(H225_module.Type(H225_H221NonStandard)->extensible, 1);
}

// Checks the choice in two ways: by following MixedExtension to the type it uses, and by counting
// the types of that name in the table.
TEST(AsnModuleTest, AnExplicitImportWinsOverALocalDefinition) {
    // H.450.4 defines an Extension of its own but imports H.450.1's, whose
    // identifier is a Code; MixedExtension uses the imported one.
    int extension = TypeOf(H4504_module, H4504_MixedExtension, "extension");
    EXPECT_EQ(extension, H4504_Extension);
    EXPECT_EQ(TypeOf(H4504_module, extension, "extensionId"), H4504_Code);
    // Each comparison adds 0 or 1, so this ends as the number of types called Extension: 0 would
    // mean that the import was lost, 2 that the local definition was kept beside it.
    int named = 0;
    for (int t = 1; t <= H4504_module.typeCount; ++t)
        named += std::strcmp(H4504_module.Type(t)->name, "Extension") == 0;
    EXPECT_EQ(named, 1) << "the shadowed local definition is left out";
}

// Two lists may share one table entry only if they are encoded alike, and size limits are part of
// that. The first check shows that sharing happens, the loop that it does not go too far.
TEST(AsnModuleTest, SequenceOfTypesAreSharedOnlyWhereTheirConstraintsAgree) {
    // Setup-UUIE's fastStart and parallelH245Control are one unconstrained
    // SEQUENCE OF OCTET STRING; H.225.0's tokens of a fixed size are not.
    EXPECT_EQ(TypeOf(H225_module, H225_Setup_UUIE, "parallelH245Control"), H225_SequenceOf_OctetString);
    for (int t = 1; t <= H225_module.typeCount; ++t) {
        const AsnRef* type = H225_module.Type(t);
        // The shared type is left out, as it is the one list of octet strings that may be free of
        // constraints.
        if (type->kind != ASN_SEQUENCE_OF || t == H225_SequenceOf_OctetString)
            continue;
        const AsnField* element = H225_module.Field(type->firstField);
        if (element->kind == ASN_OCTET_STRING) {
            // A limit on either level justifies a separate type: on the number of elements or on
            // the length of each. A second list with neither would be a copy of the shared type,
            // and fails here under its name.
            EXPECT_TRUE(type->constrained || element->constrained) << type->name;
        }
    }
}

}  // namespace
