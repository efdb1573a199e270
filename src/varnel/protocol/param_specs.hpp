#pragma once
// Typed parameters of a measurement kind, and the resolved values that blocks
// read. Line tasks and test phases bring their parameters as a map from name
// to JSON value; each declared parameter validates and normalises its value.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

class RecordText;

enum class ParamType : std::uint8_t { Int = 0, Number = 1, Bool = 2, Enum = 3 };

std::string_view NameOf(ParamType type) noexcept;
inline std::ostream& operator<<(std::ostream& out, ParamType v) { return out << NameOf(v); }

class ParamSpec {
 public:
  virtual ~ParamSpec() = default;

  // The key in the params map, snake_case ("rate_hz").
  const std::string& Name() const noexcept { return name_; }
  const std::string& Description() const noexcept { return description_; }
  // A display unit ("Hz", "ms"); none for unitless parameters.
  const std::optional<std::string>& Unit() const noexcept { return unit_; }

  virtual ParamType Type() const noexcept = 0;
  // The default as the JSON value a resolution stores for a missing name.
  virtual boost::json::value DefaultValue() const = 0;
  // Validates one given value: true with the normalised value in `resolved`,
  // or false with the error text in `error`. Both are cleared on entry.
  virtual bool TryResolve(const boost::json::value& value, boost::json::value& resolved,
                          std::string& error) const = 0;

  std::string ToString() const;

  // The base members and the subclass's own, of the same subclass only.
  friend bool operator==(const ParamSpec& a, const ParamSpec& b) noexcept {
    return a.Type() == b.Type() && a.name_ == b.name_ && a.description_ == b.description_ && a.unit_ == b.unit_ &&
           a.SameOwnMembers(b);
  }

 protected:
  ParamSpec(std::string name, std::string description, std::optional<std::string> unit)
      : name_(std::move(name)), description_(std::move(description)), unit_(std::move(unit)) {}

  // Called only with a parameter of the same type.
  virtual bool SameOwnMembers(const ParamSpec& other) const noexcept = 0;
  virtual void AddOwnMembers(RecordText& text) const = 0;
  virtual std::string_view TypeName() const noexcept = 0;

 private:
  std::string name_;
  std::string description_;
  std::optional<std::string> unit_;
};

inline std::ostream& operator<<(std::ostream& out, const ParamSpec& p) { return out << p.ToString(); }

// An integer in [Min, Max]; the value must be an integer literal that fits
// 64 signed bits.
class IntParam final : public ParamSpec {
 public:
  IntParam(std::string name, std::string description, std::optional<std::string> unit, std::int64_t defaultValue,
           std::int64_t min, std::int64_t max);

  std::int64_t Default() const noexcept { return default_; }
  std::int64_t Min() const noexcept { return min_; }
  std::int64_t Max() const noexcept { return max_; }

  ParamType Type() const noexcept override { return ParamType::Int; }
  boost::json::value DefaultValue() const override;
  bool TryResolve(const boost::json::value& value, boost::json::value& resolved, std::string& error) const override;

 protected:
  bool SameOwnMembers(const ParamSpec& other) const noexcept override;
  void AddOwnMembers(RecordText& text) const override;
  std::string_view TypeName() const noexcept override { return "IntParam"; }

 private:
  std::int64_t default_, min_, max_;
};

// A finite number in [Min, Max], stored in its shortest exact form.
class NumberParam final : public ParamSpec {
 public:
  NumberParam(std::string name, std::string description, std::optional<std::string> unit, double defaultValue,
              double min, double max);

  double Default() const noexcept { return default_; }
  double Min() const noexcept { return min_; }
  double Max() const noexcept { return max_; }

  ParamType Type() const noexcept override { return ParamType::Number; }
  boost::json::value DefaultValue() const override;
  bool TryResolve(const boost::json::value& value, boost::json::value& resolved, std::string& error) const override;

 protected:
  bool SameOwnMembers(const ParamSpec& other) const noexcept override;
  void AddOwnMembers(RecordText& text) const override;
  std::string_view TypeName() const noexcept override { return "NumberParam"; }

 private:
  double default_, min_, max_;
};

// The literal true or false, nothing that merely looks like one.
class BoolParam final : public ParamSpec {
 public:
  BoolParam(std::string name, std::string description, std::optional<std::string> unit, bool defaultValue);

  bool Default() const noexcept { return default_; }

  ParamType Type() const noexcept override { return ParamType::Bool; }
  boost::json::value DefaultValue() const override;
  bool TryResolve(const boost::json::value& value, boost::json::value& resolved, std::string& error) const override;

 protected:
  bool SameOwnMembers(const ParamSpec& other) const noexcept override;
  void AddOwnMembers(RecordText& text) const override;
  std::string_view TypeName() const noexcept override { return "BoolParam"; }

 private:
  bool default_;
};

// One text of a fixed list, matched exactly.
class EnumParam final : public ParamSpec {
 public:
  using ValueList = std::shared_ptr<const std::vector<std::string>>;

  // `values` may be shared between parameters; equality compares the list
  // by identity.
  EnumParam(std::string name, std::string description, std::optional<std::string> unit, std::string defaultValue,
            ValueList values);

  const std::string& Default() const noexcept { return default_; }
  const std::vector<std::string>& Values() const noexcept { return *values_; }

  ParamType Type() const noexcept override { return ParamType::Enum; }
  boost::json::value DefaultValue() const override;
  bool TryResolve(const boost::json::value& value, boost::json::value& resolved, std::string& error) const override;

 protected:
  bool SameOwnMembers(const ParamSpec& other) const noexcept override;
  void AddOwnMembers(RecordText& text) const override;
  std::string_view TypeName() const noexcept override { return "EnumParam"; }

 private:
  std::string default_;
  ValueList values_;
};

using ParamList = std::vector<std::shared_ptr<const ParamSpec>>;

// The resolved values of one kind: exactly one JSON value per declared
// parameter, in the kind's order. Resolution guarantees every name and its
// type, so a read of an unknown name or of another type is a programming
// error and throws (InvalidOperationException).
class ParamValues {
 public:
  ParamValues() = default;
  explicit ParamValues(boost::json::object map) : map_(std::move(map)) {}

  const boost::json::object& Map() const noexcept { return map_; }

  std::int64_t GetInt(std::string_view name) const;
  double GetNumber(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  std::string GetString(std::string_view name) const;

 private:
  const boost::json::value& At(std::string_view name) const;

  boost::json::object map_;
};

}  // namespace varnel
