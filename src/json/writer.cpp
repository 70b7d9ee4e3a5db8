/*
 * Builds JSON text by appending to one string, and lets large shared texts stay out of it until
 * the end. Writer's value and key methods go through separate(), which uses the stack of open
 * containers and the after-key flag to decide on a comma and a line break. A shared text above a
 * size limit is noted as a splice, an offset into the output plus a reference, and take() merges
 * these in one pass. Callers must alternate keys and values inside objects and match the brackets
 * themselves, since nothing here checks that.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/memory.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brivane::json {
namespace {

// The first offset from i whose byte must be escaped: a quotation mark, a reverse solidus or a
// control character. Everything else, non-ASCII included, is copied as it is.
inline std::size_t scan_unescaped(const char* d, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i max_control = _mm_set1_epi8(0x1f);
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    // The unsigned minimum with 0x1f gives the byte back just when it is 0x1f or less: 0x0a stays
    // 0x0a and matches, 0x41 becomes 0x1f and does not. A signed comparison would wrongly catch
    // bytes from 0x80 up.
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, max_control), v);
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    // Bit k of the mask stands for byte i + k, so the lowest set bit is the earliest hit.
    if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<unsigned>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  // Handles the last 0 to 15 bytes, or the whole text where SSE2 is not there.
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return n;
}

// From this size a new buffer's pages are made present in one call before it is written.
constexpr std::size_t kFaultInAtOnceFrom = 64 * 1024;

}  // namespace

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* d = text.data();
  const std::size_t n = text.size();
  std::size_t chunk = 0;
  // Copies clean runs whole and escapes the byte between them. For a"b the scan stops at 1, a and
  // the escaped quote go out, chunk becomes 2, the next scan returns 3, and the b is appended
  // after the loop.
  for (std::size_t i = scan_unescaped(d, 0, n); i < n; i = scan_unescaped(d, chunk, n)) {
    out.append(d + chunk, i - chunk);
    const unsigned char c = static_cast<unsigned char>(d[i]);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, sizeof esc);
      }
    }
    chunk = i + 1;
  }
  out.append(d + chunk, n - chunk);
  out.push_back('"');
}

void append_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The shortest digits that read back to the same double, then laid out by magnitude.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 32 bytes always hold a double
  // The text looks like -1.2345e+03. The sign goes straight out, the digits are gathered without
  // their point, and the exponent is read by itself.
  const char* p = buf;
  if (*p == '-') out.push_back(*p++);
  // A double's shortest form needs at most 17 digits.
  char digits[20];
  int count = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  ++p;
  // from_chars takes no plus sign, so the exponent's sign is stepped over by hand.
  const bool negative_exp = *p == '-';
  ++p;
  int exp = 0;
  std::from_chars(p, end, exp);
  if (negative_exp) exp = -exp;
  const int point = exp + 1;  // digits before the decimal point
  // A whole number: 1500 has digits 15 and point 4, so two zeros are added and it reads 1500.0.
  // Zero has one digit and point 1, giving 0.0. The .0 keeps such a value recognisable as a float.
  if (point >= count && point <= 16) {
    out.append(digits, static_cast<std::size_t>(count));
    out.append(static_cast<std::size_t>(point - count), '0');
    out.append(".0");
  } else if (point > 0 && point <= 16) {
    // The point falls among the digits: 12345 with point 4 gives 1234.5.
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, static_cast<std::size_t>(count - point));
  } else if (point > -5 && point <= 0) {
    // Small values: 0.00012 has digits 12 and point -3, so three zeros follow the point. The
    // smallest power of ten written this way is 0.00001.
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(count));
  } else {
    // Very large or small values keep an exponent, with no plus sign or padding: 1e16 and 1.5e-7.
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(count - 1));
    }
    out.push_back('e');
    char e[8];
    auto r = std::to_chars(e, e + sizeof e, point - 1);
    out.append(e, r.ptr);
  }
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(has_members_.size() * 2, ' ');
}

// Must run once before each key or value. A value right after its key uses up the flag and gets no
// comma, as the key has already been separated from the member before it. At the top level nothing
// is written.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) {
    out_.push_back(',');
  } else {
    has_members_.back() = 1;
  }
  if (style_ == Style::Indented) newline();
}

void Writer::open(char bracket) {
  separate();
  out_.push_back(bracket);
  // Pushed after separate(), which has to mark the parent container and not this new one.
  has_members_.push_back(0);
}

void Writer::close(char bracket) {
  const bool had_members = !has_members_.empty() && has_members_.back();
  // Popped before the line break, so that the closing bracket is indented at its parent's level.
  if (!has_members_.empty()) has_members_.pop_back();
  if (had_members && style_ == Style::Indented) newline();
  out_.push_back(bracket);
}

void Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_.append(style_ == Style::Indented ? ": " : ":");
  after_key_ = true;
}

void Writer::plain_key(std::string_view name) {
  separate();
  out_.push_back('"');
  out_.append(name);
  out_.append(style_ == Style::Indented ? "\": " : "\":");
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  separate();
  append_string(out_, text);
}

void Writer::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
}

void Writer::null() {
  separate();
  out_.append("null");
}

void Writer::u64(std::uint64_t value) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t value) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void Writer::f64(double value) {
  separate();
  append_f64(out_, value);
}

void Writer::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  // Recurses once per nesting level. Number types stay apart, so an unsigned value above the
  // signed maximum is kept exact and a float 3 is written as 3.0.
  switch (v.type()) {
    case T::object:
      begin_object();
      // The default object type keeps its keys in ascending byte order.
      for (const auto& [name, member] : v.get_ref<const nlohmann::json::object_t&>()) {
        key(name);
        value(member);
      }
      end_object();
      return;
    case T::array:
      begin_array();
      for (const auto& item : v.get_ref<const nlohmann::json::array_t&>()) value(item);
      end_array();
      return;
    case T::string:
      string(v.get_ref<const std::string&>());
      return;
    case T::boolean:
      boolean(v.get<bool>());
      return;
    case T::number_unsigned:
      u64(v.get<std::uint64_t>());
      return;
    case T::number_integer:
      i64(v.get<std::int64_t>());
      return;
    case T::number_float:
      f64(v.get<double>());
      return;
    // Byte strings never come from JSON text; they have no JSON form of their own.
    case T::binary:
    case T::discarded:
    case T::null:
      null();
      return;
  }
}

SharedString::SharedString(std::string_view text) {
  // Empty text stays a null pointer, for which json() gives the two quotation marks.
  if (text.empty()) return;
  std::string quoted;
  // Room for the text and its quotation marks; escapes can still make the string grow.
  quoted.reserve(text.size() + 2);
  if (text.size() >= kFaultInAtOnceFrom) platform::fault_in_for_writing(quoted.data(), text.size());
  append_string(quoted, text);
  text_ = std::make_shared<const std::string>(std::move(quoted));
}

void Writer::shared_string(const SharedString& text) {
  separate();
  // Below this a copy now costs less than keeping the text aside.
  constexpr std::size_t kSpliceAbove = 512;
  const std::string_view json = text.json();
  // The size includes quotation marks and escapes: 512 bytes are copied, 513 are set aside.
  if (json.size() <= kSpliceAbove) {
    out_.append(json);
    return;
  }
  // The offset is taken after separate(), so the text lands behind its comma or key. Output is
  // only appended to, so offsets stay in ascending order, which take() relies on.
  splices_.push_back({out_.size(), text});
  spliced_bytes_ += json.size();
}

void Writer::fragment(const SharedFragment& fragment) {
  if (!fragment.text_) {
    // null() does its own separating, hence the return before the call below.
    null();
    return;
  }
  separate();
  const SharedFragment::Text& f = *fragment.text_;
  // The fragment's offsets count from its own start: with 100 bytes already here, its splice at 20
  // moves to 120.
  const std::size_t base = out_.size();
  out_.append(f.text);
  splices_.reserve(splices_.size() + f.splices.size());
  for (const Splice& s : f.splices) splices_.push_back({base + s.at, s.text});
  spliced_bytes_ += f.spliced_bytes;
}

SharedFragment Writer::take_fragment() {
  auto f = std::make_shared<SharedFragment::Text>();
  f->text = std::move(out_);
  f->splices = std::move(splices_);
  f->spliced_bytes = spliced_bytes_;
  // A moved-from string or vector has unspecified contents, so both are cleared before the writer
  // is used again.
  out_.clear();
  splices_.clear();
  spliced_bytes_ = 0;
  has_members_.clear();
  after_key_ = false;
  return SharedFragment(std::move(f));
}

std::string Writer::take() {
  // Without splices the output is already whole and is handed over uncopied.
  if (splices_.empty()) return std::move(out_);
  std::string whole;
  // Every byte is written below; zeroing the buffer first would be a pass over it for nothing.
  whole.resize_and_overwrite(out_.size() + spliced_bytes_, [&](char* d, std::size_t size) {
    if (size >= kFaultInAtOnceFrom) platform::fault_in_for_writing(d, size);
    std::size_t from = 0;
    // Each round copies the output up to the splice, then the shared text. With [,] and splices at
    // 1 and 2, the result is [ first , second ] without the spaces, and the final copy adds the
    // closing bracket.
    for (const Splice& s : splices_) {
      std::memcpy(d, out_.data() + from, s.at - from);
      d += s.at - from;
      from = s.at;
      const std::string_view json = s.text.json();
      std::memcpy(d, json.data(), json.size());
      d += json.size();
    }
    std::memcpy(d, out_.data() + from, out_.size() - from);
    return size;
  });
  // Cleared only now, because the callback above reads both the splices and the output.
  splices_.clear();
  spliced_bytes_ = 0;
  out_.clear();
  return whole;
}

std::string dump(const nlohmann::json& value, Style style) {
  Writer w(style);
  w.value(value);
  return w.take();
}

}  // namespace brivane::json
