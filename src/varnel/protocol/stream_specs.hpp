#pragma once
// The vocabulary that describes what a measurement kind records: named
// streams of typed columns, and which side of a measurement records which
// column. Immutable values; the catalogue shares them between kinds.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// The value type of a column. Every value is held as a signed 64-bit
// integer (unsigned types in the same 64 bits); the type decides the
// encoding in a chunk.
enum class ColumnType : std::uint8_t { U8 = 0, U16 = 1, U32 = 2, U64 = 3, I32 = 4, I64 = 5 };

// Plain values, or differences from the previous present value.
enum class ColumnEnc : std::uint8_t { Plain = 0, Delta = 1 };

// Marks timestamp columns and whose monotonic clock they come from; TsLocal
// is the clock of whichever side runs the block.
enum class ColumnRole : std::uint8_t { None = 0, TsProbe = 1, TsAgent = 2, TsLocal = 3 };

// The two ends of a measurement.
enum class Side : std::uint8_t { Probe = 0, Agent = 1 };

// Member names, for text forms and test output.
std::string_view NameOf(ColumnType type) noexcept;
std::string_view NameOf(ColumnEnc enc) noexcept;
std::string_view NameOf(ColumnRole role) noexcept;
std::string_view NameOf(Side side) noexcept;

// The texts of the chunk header. A type code beyond the known ones reads as
// "i64"; the role None has no text.
std::string_view HeaderText(ColumnType type) noexcept;
std::string_view HeaderText(ColumnEnc enc) noexcept;
std::optional<std::string_view> HeaderText(ColumnRole role) noexcept;

inline std::ostream& operator<<(std::ostream& out, ColumnType v) { return out << NameOf(v); }
inline std::ostream& operator<<(std::ostream& out, ColumnEnc v) { return out << NameOf(v); }
inline std::ostream& operator<<(std::ostream& out, ColumnRole v) { return out << NameOf(v); }
inline std::ostream& operator<<(std::ostream& out, Side v) { return out << NameOf(v); }

struct ColumnSpec {
  // Unique within its stream.
  std::string Name;
  ColumnType Type = ColumnType::I64;
  ColumnEnc Enc = ColumnEnc::Plain;
  // A nullable column may lack a value in some rows (a presence bitmap in
  // the chunk).
  bool Nullable = false;
  ColumnRole Role = ColumnRole::None;

  std::string ToString() const;
  friend bool operator==(const ColumnSpec&, const ColumnSpec&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const ColumnSpec& c) { return out << c.ToString(); }

class StreamSpec {
 public:
  // `key` names the column that identifies a row across both sides; the row
  // store makes it from sequence numbers, so no side records it as a value.
  // A union stream is recorded whole by either side, whatever the roles.
  StreamSpec(std::string name, std::vector<ColumnSpec> columns, Side driver,
             std::optional<std::string> key = std::nullopt, bool isUnion = false);

  const std::string& Name() const noexcept { return name_; }
  // In the order in which they are recorded and encoded.
  const std::vector<ColumnSpec>& Columns() const noexcept { return *columns_; }
  // The side that produces the rows.
  Side Driver() const noexcept { return driver_; }
  const std::optional<std::string>& Key() const noexcept { return key_; }
  bool Union() const noexcept { return union_; }

  // TsProbe columns belong to the probe, TsAgent columns to the agent, every
  // other column to the driver.
  Side SideOf(const ColumnSpec& column) const noexcept;

  // The columns that `side` records, in column order: all but the key, and
  // of those only the side's own unless the stream is a union stream.
  std::vector<ColumnSpec> ColumnsFor(Side side) const;

  std::string ToString() const;

  // Members in order; the column list by identity, so two streams are equal
  // only when they share one list.
  friend bool operator==(const StreamSpec& a, const StreamSpec& b) noexcept {
    return a.name_ == b.name_ && a.columns_ == b.columns_ && a.driver_ == b.driver_ && a.key_ == b.key_ &&
           a.union_ == b.union_;
  }

 private:
  std::string name_;
  std::shared_ptr<const std::vector<ColumnSpec>> columns_;
  Side driver_;
  std::optional<std::string> key_;
  bool union_;
};

inline std::ostream& operator<<(std::ostream& out, const StreamSpec& s) { return out << s.ToString(); }

}  // namespace varnel
