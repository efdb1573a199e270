/*
 * Gives the stream vocabulary its texts and decides which side records a column. NameOf yields the
 * enumerator names that the ToString methods print, while HeaderText yields the lower-case texts
 * of the chunk header, so the two sets must not be swapped. ColumnsFor walks the column list and
 * asks SideOf about each column, which falls back to the stream's driver when the role names no
 * side.
 */
#include "varnel/protocol/stream_specs.hpp"

#include "varnel/protocol/record_text.hpp"

namespace varnel {

namespace {
constexpr std::string_view kTypeU8 = "u8";
constexpr std::string_view kTypeU16 = "u16";
constexpr std::string_view kTypeU32 = "u32";
constexpr std::string_view kTypeU64 = "u64";
constexpr std::string_view kTypeI32 = "i32";
constexpr std::string_view kTypeI64 = "i64";
constexpr std::string_view kEncPlain = "plain";
constexpr std::string_view kEncDelta = "delta";
constexpr std::string_view kRoleTsProbe = "ts_probe";
constexpr std::string_view kRoleTsAgent = "ts_agent";
constexpr std::string_view kRoleTsLocal = "ts_local";
}  // namespace

std::string_view NameOf(ColumnType type) noexcept {
  switch (type) {
    case ColumnType::U8: return "U8";
    case ColumnType::U16: return "U16";
    case ColumnType::U32: return "U32";
    case ColumnType::U64: return "U64";
    case ColumnType::I32: return "I32";
    case ColumnType::I64: return "I64";
  }
  // Reached only by a value outside the enumerators, such as a cast code 9, which then reads like
  // I64.
  return "I64";
}

std::string_view NameOf(ColumnEnc enc) noexcept { return enc == ColumnEnc::Delta ? "Delta" : "Plain"; }

std::string_view NameOf(ColumnRole role) noexcept {
  switch (role) {
    case ColumnRole::None: return "None";
    case ColumnRole::TsProbe: return "TsProbe";
    case ColumnRole::TsAgent: return "TsAgent";
    case ColumnRole::TsLocal: return "TsLocal";
  }
  return "None";
}

std::string_view NameOf(Side side) noexcept { return side == Side::Agent ? "Agent" : "Probe"; }

std::string_view HeaderText(ColumnType type) noexcept {
  switch (type) {
    case ColumnType::U8: return kTypeU8;
    case ColumnType::U16: return kTypeU16;
    case ColumnType::U32: return kTypeU32;
    case ColumnType::U64: return kTypeU64;
    case ColumnType::I32: return kTypeI32;
    // I64 shares the return below with unknown codes, so both give "i64".
    case ColumnType::I64: break;
  }
  return kTypeI64;
}

std::string_view HeaderText(ColumnEnc enc) noexcept { return enc == ColumnEnc::Delta ? kEncDelta : kEncPlain; }

std::optional<std::string_view> HeaderText(ColumnRole role) noexcept {
  switch (role) {
    case ColumnRole::TsProbe: return kRoleTsProbe;
    case ColumnRole::TsAgent: return kRoleTsAgent;
    case ColumnRole::TsLocal: return kRoleTsLocal;
    case ColumnRole::None: break;
  }
  return std::nullopt;
}

std::string ColumnSpec::ToString() const {
  return RecordText("ColumnSpec")
      .Add("Name", Name)
      .Add("Type", NameOf(Type))
      .Add("Enc", NameOf(Enc))
      .Add("Nullable", Nullable)
      .Add("Role", NameOf(Role))
      .Finish();
}

// The list is moved into one shared constant vector, so copying a StreamSpec copies a pointer and
// the copies still compare equal. Two specs built separately from the same columns do not.
StreamSpec::StreamSpec(std::string name, std::vector<ColumnSpec> columns, Side driver, std::optional<std::string> key,
                       bool isUnion)
    : name_(std::move(name)),
      columns_(std::make_shared<const std::vector<ColumnSpec>>(std::move(columns))),
      driver_(driver),
      key_(std::move(key)),
      union_(isUnion) {}

// With the agent as driver, a TsProbe column goes to the probe, while None and TsLocal columns go
// to the agent.
Side StreamSpec::SideOf(const ColumnSpec& column) const noexcept {
  switch (column.Role) {
    case ColumnRole::TsProbe: return Side::Probe;
    case ColumnRole::TsAgent: return Side::Agent;
    case ColumnRole::None:
    case ColumnRole::TsLocal: break;
  }
  return driver_;
}

std::vector<ColumnSpec> StreamSpec::ColumnsFor(Side side) const {
  std::vector<ColumnSpec> result;
  for (const ColumnSpec& column : *columns_) {
    // Tested before the union flag, so the key is left out of union streams too. With key "seq",
    // driver Probe and columns seq, a (None) and b (TsAgent), the probe gets a and the agent gets
    // b; in a union stream both get a and b.
    if (key_ && column.Name == *key_) continue;
    if (union_ || SideOf(column) == side) result.push_back(column);
  }
  return result;
}

std::string StreamSpec::ToString() const {
  return RecordText("StreamSpec")
      .Add("Name", name_)
      .Add("Columns", "vector<ColumnSpec>")
      .Add("Driver", NameOf(driver_))
      .Add("Key", key_ ? std::string_view(*key_) : std::string_view())
      .Add("Union", union_)
      .Finish();
}

}  // namespace varnel
