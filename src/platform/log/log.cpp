/*
 * Formats a log event as one line and sends it to standard error. write builds the text through
 * formatLine, which escapes the message with EscapeControls, and only then takes a mutex for the
 * output, so formatting never holds up other threads.
 */
#include "platform/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace quillery::log {

std::string EscapeControls(std::string_view text) {
  // 0xC2 and 0xE2 only may start a character that needs escaping, so they merely end the quick
  // scan; é (0xC3 0xA9) does not even do that.
  auto special = [](unsigned char c) { return c < 0x20 || c == 0x7F || c == 0xC2 || c == 0xE2; };
  size_t i = 0;
  while (i < text.size() && !special(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return std::string(text);

  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      out += fmt::format("\\u{:04x}", next(1));  // U+0080..U+009F, NEL among them
      ++i;
    } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      out += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string formatLine(std::string_view file, int line, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  auto slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{}: {}",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec, file, line, EscapeControls(message));
  out.push_back('\n');
  return out;
}

void write(std::string_view file, int line, std::string_view message) {
  static std::mutex mu;
  std::string out = formatLine(file, line, message);
  std::lock_guard lock(mu);
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    // A write may take only part of the line: the loop sends the rest under the same lock, retries
    // after a signal, and on other errors drops what is left.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace quillery::log
