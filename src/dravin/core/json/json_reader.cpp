#include "dravin/core/json/json_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value_stack.hpp>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "dravin/core/errors.hpp"

namespace dravin::json {

namespace {

// Builds the document like Boost's own parser does, except for numbers with a
// fraction or exponent: Boost's conversion may land one unit in the last place
// off, so a double written in its shortest form would not read back to
// itself. Those are converted again from their text, correctly rounded.
class DocumentHandler {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  explicit DocumentHandler(boost::json::storage_ptr storage = {}) : stack(std::move(storage)) {}

  boost::json::value_stack stack;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
    number_.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    number_.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    stack.push_double(Exact(d));
    number_.clear();
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  double Exact(double approximate) const {
    double value = 0;
    const char* const end = number_.data() + number_.size();
    const auto [ptr, ec] = std::from_chars(number_.data(), end, value);
    if (ec == std::errc::result_out_of_range) {
      // Beyond the range of a double: infinity (which no number member
      // accepts) for a huge magnitude, zero for a tiny one.
      return std::fabs(approximate) >= 1 ? std::copysign(std::numeric_limits<double>::infinity(), approximate)
                                         : std::copysign(0.0, approximate);
    }
    if (ec != std::errc() || ptr != end) return approximate;
    return value;
  }

  std::string number_;
};

// Refuses an allocation that would take the bytes in use past the limit.
struct OverBudget : std::bad_alloc {};

// What one parse may hold at once, and what it holds. Shared between the
// resource (owned by the parsed value's storage) and the parse that lifts
// the limit once it is done.
struct Budget {
  explicit Budget(std::size_t limit) noexcept : Limit(limit) {}
  std::atomic<std::size_t> Limit;
  std::atomic<std::size_t> Used{0};
};

// The parsed value keeps this resource, and its count, for its life; only
// the parse itself is held to the limit.
class BudgetResource final : public boost::json::memory_resource {
 public:
  explicit BudgetResource(std::shared_ptr<Budget> budget) noexcept : budget_(std::move(budget)) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    const std::size_t limit = budget_->Limit.load(std::memory_order_relaxed);
    std::size_t used = budget_->Used.load(std::memory_order_relaxed);
    do {
      if (used > limit || bytes > limit - used) throw OverBudget();
    } while (!budget_->Used.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    try {
      return upstream_->allocate(bytes, alignment);
    } catch (...) {
      budget_->Used.fetch_sub(bytes, std::memory_order_relaxed);
      throw;
    }
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    upstream_->deallocate(p, bytes, alignment);
    budget_->Used.fetch_sub(bytes, std::memory_order_relaxed);
  }
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  std::shared_ptr<Budget> budget_;
  boost::json::storage_ptr upstream_;
};

boost::json::value ParseWith(std::string_view text, boost::json::storage_ptr storage) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  boost::json::basic_parser<DocumentHandler> parser(options, storage);
  parser.handler().stack.reset(storage);
  boost::system::error_code ec;
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && consumed < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    throw JsonException(ec.message() + " at offset " + std::to_string(consumed));
  }
  return parser.handler().stack.release();
}

}  // namespace

boost::json::value Parse(std::string_view text) { return ParseWith(text, {}); }

boost::json::value Parse(std::string_view text, std::size_t memoryLimit) {
  auto budget = std::make_shared<Budget>(memoryLimit);
  try {
    boost::json::value document = ParseWith(text, boost::json::make_shared_resource<BudgetResource>(budget));
    budget->Limit.store(std::numeric_limits<std::size_t>::max(), std::memory_order_relaxed);
    return document;
  } catch (const OverBudget&) {
    throw JsonException("the document needs more than " + std::to_string(memoryLimit) +
                        " bytes of memory to parse");
  }
}

boost::json::value Parse(std::span<const std::uint8_t> bytes) {
  return Parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string_view KindText(const boost::json::value& value) noexcept {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

}  // namespace dravin::json
