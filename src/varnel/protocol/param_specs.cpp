/*
 * Validates single JSON values against typed parameters and gives typed access to the resolved
 * set. Each TryResolve checks the JSON kind first, then the range or list, and stores a normalised
 * value; DefaultValue yields the same form for a parameter that was not given. ParamValues later
 * reads those values back, and its getters accept the JSON kinds that the matching spec stores.
 * ToString and equality handle the shared members in the base class and leave the rest to virtual
 * hooks in each subclass.
 */
#include "varnel/protocol/param_specs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dravin/core/errors.hpp"
#include "dravin/core/json/json_reader.hpp"
#include "dravin/core/json/json_writer.hpp"
#include "varnel/protocol/record_text.hpp"

namespace varnel {

namespace {

constexpr std::string_view kMustBeInteger = "must be an integer";
constexpr std::string_view kMustBeNumber = "must be a number";
constexpr std::string_view kMustBeBoolean = "must be a boolean";
constexpr std::string_view kMustBeBetween = "must be between ";
constexpr std::string_view kAnd = " and ";
constexpr std::string_view kMustBeOneOf = "must be one of: ";
constexpr std::string_view kValueSeparator = ", ";

// Serves both the stored values and the limits in error texts, so a limit reads the same way as a
// value that was accepted.
std::string NumberText(double value) {
  std::string text;
  dravin::json::JsonWriter::AppendDouble(text, value);
  return text;
}

// A double as the writer's shortest form reads back: 5.0 becomes the
// integer 5, 2.50 the number 2.5.
boost::json::value NumberValue(double value) { return dravin::json::Parse(NumberText(value)); }

// Used where the kind of a value should stay visible: a text comes out quoted, a number or boolean
// does not.
std::string JsonText(const boost::json::value& value) {
  std::string text;
  dravin::json::JsonWriter writer(text);
  writer.Value(value);
  return text;
}

}  // namespace

std::string_view NameOf(ParamType type) noexcept {
  switch (type) {
    case ParamType::Int: return "Int";
    case ParamType::Number: return "Number";
    case ParamType::Bool: return "Bool";
    case ParamType::Enum: return "Enum";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number.
  return "Int";
}

// The shared members come first, then those the subclass adds. A missing unit prints the same as
// an empty one. DefaultValue is shown as JSON while the subclass adds its raw Default, so an enum
// default of fast appears once in quotes and once without.
std::string ParamSpec::ToString() const {
  RecordText text(TypeName());
  text.Add("Name", name_)
      .Add("Description", description_)
      .Add("Unit", unit_ ? std::string_view(*unit_) : std::string_view())
      .Add("Type", NameOf(Type()))
      .Add("DefaultValue", JsonText(DefaultValue()));
  AddOwnMembers(text);
  return text.Finish();
}

// --- IntParam ------------------------------------------------------------

IntParam::IntParam(std::string name, std::string description, std::optional<std::string> unit,
                   std::int64_t defaultValue, std::int64_t min, std::int64_t max)
    : ParamSpec(std::move(name), std::move(description), std::move(unit)),
      default_(defaultValue),
      min_(min),
      max_(max) {}

boost::json::value IntParam::DefaultValue() const { return boost::json::value(default_); }

// With limits 1 and 100, a given 100 is stored as 100, 101 fails with "must be between 1 and 100",
// and 5.0 fails with "must be an integer" because it parses as a double.
bool IntParam::TryResolve(const boost::json::value& value, boost::json::value& resolved, std::string& error) const {
  // The output is cleared before the input is read, so value and resolved must be two different
  // objects. The same holds for the other subclasses.
  resolved = nullptr;
  error.clear();
  // Only an integer literal that fits 64 signed bits parses as int64;
  // fractions, exponents and larger numbers parse as other kinds.
  std::int64_t v;
  if (value.is_int64()) {
    v = value.get_int64();
  } else if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // The bound in the condition above keeps this cast from changing the value.
    v = static_cast<std::int64_t>(value.get_uint64());  // a value made in code rather than parsed
  } else {
    error = kMustBeInteger;
    return false;
  }
  if (v < min_ || v > max_) {
    error = std::string(kMustBeBetween) + std::to_string(min_) + std::string(kAnd) + std::to_string(max_);
    return false;
  }
  resolved = v;
  return true;
}

// The cast is unchecked. It relies on operator== comparing Type() before it calls this hook, which
// holds because each subclass is final and has its own type code.
bool IntParam::SameOwnMembers(const ParamSpec& other) const noexcept {
  const auto& o = static_cast<const IntParam&>(other);
  return default_ == o.default_ && min_ == o.min_ && max_ == o.max_;
}

void IntParam::AddOwnMembers(RecordText& text) const {
  text.Add("Default", std::to_string(default_)).Add("Min", std::to_string(min_)).Add("Max", std::to_string(max_));
}

// --- NumberParam ---------------------------------------------------------

NumberParam::NumberParam(std::string name, std::string description, std::optional<std::string> unit,
                         double defaultValue, double min, double max)
    : ParamSpec(std::move(name), std::move(description), std::move(unit)),
      default_(defaultValue),
      min_(min),
      max_(max) {}

// Takes the same path as a given value, so a default of 5.0 and a given 5.0 are both stored as the
// integer 5.
boost::json::value NumberParam::DefaultValue() const { return NumberValue(default_); }

// Accepts integers as well as fractions, then stores the value in the writer's form. With limits 0
// and 10, a given 2.50 is stored as 2.5, 10.0 as the integer 10, and 10.5 is refused.
bool NumberParam::TryResolve(const boost::json::value& value, boost::json::value& resolved,
                             std::string& error) const {
  resolved = nullptr;
  error.clear();
  double v;
  if (value.is_double()) {
    v = value.get_double();
  } else if (value.is_int64()) {
    // A double holds integers exactly up to 2^53; beyond that the conversion may round, and both
    // the range check and the stored value use the rounded number.
    v = static_cast<double>(value.get_int64());
  } else if (value.is_uint64()) {
    v = static_cast<double>(value.get_uint64());
  } else {
    error = kMustBeNumber;
    return false;
  }
  // This must come before the range check: NaN compares false with both limits and would otherwise
  // pass as in range.
  if (!std::isfinite(v)) {
    error = kMustBeNumber;
    return false;
  }
  if (v < min_ || v > max_) {
    error = std::string(kMustBeBetween) + NumberText(min_) + std::string(kAnd) + NumberText(max_);
    return false;
  }
  resolved = NumberValue(v);
  return true;
}

bool NumberParam::SameOwnMembers(const ParamSpec& other) const noexcept {
  const auto& o = static_cast<const NumberParam&>(other);
  return default_ == o.default_ && min_ == o.min_ && max_ == o.max_;
}

void NumberParam::AddOwnMembers(RecordText& text) const {
  text.Add("Default", NumberText(default_)).Add("Min", NumberText(min_)).Add("Max", NumberText(max_));
}

// --- BoolParam -----------------------------------------------------------

BoolParam::BoolParam(std::string name, std::string description, std::optional<std::string> unit, bool defaultValue)
    : ParamSpec(std::move(name), std::move(description), std::move(unit)), default_(defaultValue) {}

boost::json::value BoolParam::DefaultValue() const { return boost::json::value(default_); }

// Nothing is converted: 0, 1 and the text "true" are all refused.
bool BoolParam::TryResolve(const boost::json::value& value, boost::json::value& resolved, std::string& error) const {
  resolved = nullptr;
  error.clear();
  if (!value.is_bool()) {
    error = kMustBeBoolean;
    return false;
  }
  resolved = value.get_bool();
  return true;
}

bool BoolParam::SameOwnMembers(const ParamSpec& other) const noexcept {
  return default_ == static_cast<const BoolParam&>(other).default_;
}

void BoolParam::AddOwnMembers(RecordText& text) const { text.Add("Default", default_); }

// --- EnumParam -----------------------------------------------------------

EnumParam::EnumParam(std::string name, std::string description, std::optional<std::string> unit,
                     std::string defaultValue, ValueList values)
    : ParamSpec(std::move(name), std::move(description), std::move(unit)),
      default_(std::move(defaultValue)),
      values_(values ? std::move(values) : std::make_shared<const std::vector<std::string>>()) {}

boost::json::value EnumParam::DefaultValue() const { return boost::json::value(default_); }

// The constructor replaces a null list with an empty one, so the list can be read without a null
// check. With an empty list every value is refused.
bool EnumParam::TryResolve(const boost::json::value& value, boost::json::value& resolved, std::string& error) const {
  resolved = nullptr;
  error.clear();
  if (value.is_string()) {
    const std::string_view given(value.get_string().data(), value.get_string().size());
    // The comparison is by exact bytes, so a difference in case or a surrounding space is a
    // mismatch.
    if (std::find(values_->begin(), values_->end(), given) != values_->end()) {
      resolved = value.get_string();
      return true;
    }
  }
  // A value that is not a text and a text that is not listed end here with the same error. For the
  // list low, high it reads "must be one of: low, high".
  error = kMustBeOneOf;
  for (std::size_t i = 0; i < values_->size(); ++i) {
    if (i > 0) error += kValueSeparator;
    error += (*values_)[i];
  }
  return false;
}

bool EnumParam::SameOwnMembers(const ParamSpec& other) const noexcept {
  const auto& o = static_cast<const EnumParam&>(other);
  return default_ == o.default_ && values_ == o.values_;
}

void EnumParam::AddOwnMembers(RecordText& text) const {
  // The list is shown as a fixed type name, so two specs that differ only in their lists print
  // alike. The literal needs RecordText's const char* overload; without it the pointer would
  // convert to bool and print True.
  text.Add("Default", default_).Add("Values", "vector<string>");
}

// --- ParamValues ---------------------------------------------------------

const boost::json::value& ParamValues::At(std::string_view name) const {
  // The result refers into map_, so it must not outlive this object. The getters therefore copy
  // what they return.
  const auto it = map_.find(name);
  if (it == map_.end()) {
    throw dravin::InvalidOperationException("no parameter \"" + std::string(name) + "\" among the values");
  }
  return it->value();
}

// Strict about the kind, with no rounding. A number parameter that resolved to 5 can be read here
// because it is stored as an integer, but one that resolved to 2.5 throws.
std::int64_t ParamValues::GetInt(std::string_view name) const {
  const boost::json::value& v = At(name);
  if (v.is_int64()) return v.get_int64();
  throw dravin::InvalidOperationException("parameter \"" + std::string(name) + "\" is not an integer");
}

// The integer kinds must be accepted too, since NumberParam stores whole numbers such as 5.0 as
// integers.
double ParamValues::GetNumber(std::string_view name) const {
  const boost::json::value& v = At(name);
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  throw dravin::InvalidOperationException("parameter \"" + std::string(name) + "\" is not a number");
}

bool ParamValues::GetBool(std::string_view name) const {
  const boost::json::value& v = At(name);
  if (v.is_bool()) return v.get_bool();
  throw dravin::InvalidOperationException("parameter \"" + std::string(name) + "\" is not a boolean");
}

// Returns its own copy, which stays valid after these values are gone.
std::string ParamValues::GetString(std::string_view name) const {
  const boost::json::value& v = At(name);
  if (v.is_string()) return std::string(v.get_string());
  throw dravin::InvalidOperationException("parameter \"" + std::string(name) + "\" is not a text");
}

}  // namespace varnel
