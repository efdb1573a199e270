// The strict JSON reader that every outside document passes through, and the
// writer that answers with what was read: whatever the reader accepts must
// be written back to text the reader reads as the same value.

#include <boost/json/value.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/json/json_reader.hpp"
#include "dravin/core/json/json_writer.hpp"
#include "fuzz_input.hpp"

using namespace varnel::fuzz;

namespace {

// The writer puts integral doubles as integers, so a number may come back
// as another kind of number with the same value.
bool SameNumber(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() == b.kind()) return a == b;
  if (a.is_double() || b.is_double()) {
    const double d = a.is_double() ? a.get_double() : b.get_double();
    const boost::json::value& other = a.is_double() ? b : a;
    return other.is_int64() ? static_cast<double>(other.get_int64()) == d &&
                                  static_cast<std::int64_t>(d) == other.get_int64()
                            : static_cast<double>(other.get_uint64()) == d;
  }
  return a == b;
}

bool Same(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) return SameNumber(a, b);
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!Same(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& member : x) {
      const auto* other = y.if_contains(member.key());
      if (!other || !Same(member.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::json::value value;
  try {
    value = dravin::json::Parse(std::span<const std::uint8_t>(data, size));
  } catch (const dravin::JsonException&) {
    return 0;
  }
  // Within a budget the reader may refuse, but what it reads is the same.
  try {
    Require(Same(dravin::json::Parse(AsText({data, size}), 4096), value));
  } catch (const dravin::JsonException&) {
  }
  std::string written;
  try {
    dravin::json::JsonWriter(written).Value(value);
  } catch (const dravin::JsonException&) {
    // Infinity has no JSON form; the writer refuses it rather than write junk.
    return 0;
  }
  Require(Same(dravin::json::Parse(written), value));
  return 0;
}
