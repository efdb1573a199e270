#pragma once
// The text form of the catalogue's value records: the type name followed by
// its members and values in braces, "ColumnSpec { Name = seq, ... }".

#include <string>
#include <string_view>

namespace varnel {

class RecordText {
 public:
  explicit RecordText(std::string_view typeName) : text_(typeName) { text_ += " {"; }

  RecordText& Add(std::string_view name, std::string_view value) {
    text_ += first_ ? " " : ", ";
    first_ = false;
    text_ += name;
    text_ += " = ";
    text_ += value;
    return *this;
  }
  RecordText& Add(std::string_view name, bool value) { return Add(name, value ? "True" : "False"); }
  RecordText& Add(std::string_view name, const char* value) { return Add(name, std::string_view(value)); }

  // Ends the text; the builder is spent afterwards.
  std::string Finish() {
    text_ += first_ ? "}" : " }";
    return std::move(text_);
  }

 private:
  std::string text_;
  bool first_ = true;
};

}  // namespace varnel
