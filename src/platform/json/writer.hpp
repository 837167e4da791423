#pragma once
// Streaming writer of compact JSON, appending to a caller's string. Every answer body goes through
// it, so it never builds intermediate values: strings are escaped straight into the output.
//
// Text: `"` and `\` escaped with a backslash; \b \f \n \r \t; other bytes below 0x20 as \u00XX
// (lower-case hex); < > & as \u003c \u003e \u0026 so that a body pasted into a page stays inert;
// U+2028 and U+2029 as \u2028 \u2029 (line breaks to script parsers); each byte that is not part of
// valid UTF-8 as \ufffd; everything else, the slash included, as its own bytes.
//
// Numbers: integers in decimal; doubles as the shortest text that reads back to the same value,
// plain for 0 and for magnitudes in [1e-6, 1e21) with no ".0" on whole values, exponent form
// otherwise (1e-7, 1e+21). NaN and infinities have no JSON form: writing one marks the writer
// failed, and a failed document must not be sent.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quillery::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // An object key; the value written next belongs to it.
  void key(std::string_view k);

  void string(std::string_view s);
  void int64(std::int64_t v);
  void number(double v);
  void boolean(bool v);
  void null();

  // An object of integers; std::map already yields its keys in ascending byte order.
  void map(const std::map<std::string, std::int64_t>& m);

  // False once a value without a JSON form (NaN, infinity) was written.
  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }

 private:
  void separate() {
    if (needComma_) out_.push_back(',');
  }

  std::string& out_;
  bool needComma_ = false;  // a value was just completed at the current level
  bool failed_ = false;
};

// Appends s as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);

// Appends the JSON text of v; returns false (appending nothing) when v is NaN or infinite.
bool AppendNumber(std::string& out, double v);

}  // namespace quillery::json
