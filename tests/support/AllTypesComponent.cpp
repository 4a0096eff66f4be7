/*
 * Builds by hand the chain of records that describes a component type: default values, slot
 * records pointing at them, a table of pointers to the slots, and the Type that ties the table to
 * a data size and a create function. AllTypesComponent returns this Type from type(), and
 * allTypesSlot() looks slots up in the same table, so a test and the component base work on the
 * same records. All of it is constant data, ready before any code runs.
 */
#include "support/AllTypesComponent.h"

namespace testing_support {

namespace {
using core::Slot;
using core::VALUE_TYPES;

// The slot records keep untyped pointers to these defaults, so each must have the exact width of
// its slot's storage. Several values expose a wrong width or sign: 200 does not fit a signed byte,
// 65535 fills an unsigned short, and 1LL << 40 is lost if cut to 32 bits.
constexpr int32_t kDefaultMeta = 1;
constexpr uint8_t kDefaultExe = 0;
constexpr uint8_t kDefaultBool = 1;
constexpr uint8_t kDefaultByte = 200;
constexpr uint16_t kDefaultShort = 65535;
constexpr int32_t kDefaultInt = -1;
constexpr int64_t kDefaultLong = 1LL << 40;
constexpr float kDefaultFloat = 1.5f;
constexpr double kDefaultDouble = 0.1;
constexpr char kDefaultText[] = "abc";
constexpr uint8_t kDefaultBytes[4] = {0x0A, 0x1B, 0, 0};

// Offsets laid out by hand with natural alignment, the way the generator does.
constinit const Slot kSlots[] = {
    {0, "meta", core::SLOT_FLAG_CONFIG, &VALUE_TYPES[core::VT_INT], 0, 0, &kDefaultMeta},
    {1, "exeParam", core::SLOT_FLAG_CONFIG, &VALUE_TYPES[core::VT_BYTE], 0, 4, &kDefaultExe},
    {2, "b", core::SLOT_FLAG_CONFIG, &VALUE_TYPES[core::VT_BOOL], 0, 5, &kDefaultBool},
    {3, "by", core::SLOT_FLAG_CONFIG, &VALUE_TYPES[core::VT_BYTE], 0, 6, &kDefaultByte},
    {4, "sh", core::SLOT_FLAG_CONFIG, &VALUE_TYPES[core::VT_SHORT], 0, 8, &kDefaultShort},
    {5, "i", core::SLOT_FLAG_CONFIG, &VALUE_TYPES[core::VT_INT], 0, 12, &kDefaultInt},
    {6, "l", core::SLOT_FLAG_CONFIG, &VALUE_TYPES[core::VT_LONG], 0, 16, &kDefaultLong},
    {7, "f", core::SLOT_FLAG_CONFIG, &VALUE_TYPES[core::VT_FLOAT], 0, 24, &kDefaultFloat},
    {8, "d", core::SLOT_FLAG_CONFIG, &VALUE_TYPES[core::VT_DOUBLE], 0, 32, &kDefaultDouble},
    {9, "sb", core::SLOT_FLAG_CONFIG, &VALUE_TYPES[core::VT_STATUS_BOOL], 0, 40, nullptr},
    {10, "si", core::SLOT_FLAG_CONFIG, &VALUE_TYPES[core::VT_STATUS_INT], 0, 44, nullptr},
    {11, "sf", core::SLOT_FLAG_CONFIG, &VALUE_TYPES[core::VT_STATUS_FLOAT], 0, 52, nullptr},
    {12, "sd", 0, &VALUE_TYPES[core::VT_STATUS_DOUBLE], 0, 64, nullptr},
    {13, "text", core::SLOT_FLAG_CONFIG | core::SLOT_FLAG_STRING, &VALUE_TYPES[core::VT_BUF], 8, 80,
     kDefaultText},
    {14, "bytes", core::SLOT_FLAG_CONFIG, &VALUE_TYPES[core::VT_BUF], 4, 92, kDefaultBytes},
    {15, "inD", core::SLOT_FLAG_INPUT, &VALUE_TYPES[core::VT_STATUS_DOUBLE], 0, 104, nullptr},
    {16, "act", core::SLOT_FLAG_ACTION, &VALUE_TYPES[core::VT_VOID], 0, 0, nullptr},
};
// The position in this table must equal the slot's id and its AllTypesSlots value, since lookups
// go by index. The assertion below compares only the number of entries, not their order.
constinit const Slot* const kTable[] = {&kSlots[0],  &kSlots[1],  &kSlots[2],  &kSlots[3],  &kSlots[4],
                                        &kSlots[5],  &kSlots[6],  &kSlots[7],  &kSlots[8],  &kSlots[9],
                                        &kSlots[10], &kSlots[11], &kSlots[12], &kSlots[13], &kSlots[14],
                                        &kSlots[15], &kSlots[16]};
static_assert(sizeof(kTable) / sizeof(kTable[0]) == AllTypesSlots::COUNT);
}  // namespace

// The data size of 120 follows from the last stored slot: inD starts at 104 and a status double
// takes 16 bytes, as sd does from 64 to 80. A slot added after it has to raise this number.
constinit const core::Type ALL_TYPES_TYPE{200, "AllTypes", &core::Kit::NULL_KIT, &core::Component::TYPE, 0,
                                          kTable, 120, AllTypesSlots::COUNT, &AllTypesComponent::create, 0};

// The id is used as a plain index, so it must be from 0 to below COUNT.
const core::Slot& allTypesSlot(int id) { return *kTable[id]; }

}  // namespace testing_support
