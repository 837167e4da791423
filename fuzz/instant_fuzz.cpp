// The reader of the database's timestamp text. Checks that both FormatRFC3339 forms agree and stay
// within kMaxRFC3339, and that the formatted text, put back into the database's form, reads back
// to the same instant (and the same offset when that has no seconds).

#include <string>

#include "fuzz_target.hpp"
#include "model/instant.hpp"

QUILLERY_FUZZ_TARGET(instant) {
  using namespace quillery::model;
  const std::optional<Instant> t = ParseInstant(input);
  if (!t) return;
  FUZZ_CHECK(t->offsetSeconds > -86400 && t->offsetSeconds < 86400);

  char buf[kMaxRFC3339];
  const std::size_t n = FormatRFC3339(*t, buf);
  FUZZ_CHECK(n < kMaxRFC3339);
  const std::string text = FormatRFC3339(*t);
  FUZZ_CHECK(text == std::string_view(buf, n));

  // Years 0001-9999 only: an offset dropped for its seconds can move the text past either end.
  const bool fourDigitYear = text.size() > 10 && text[4] == '-' && text.compare(0, 4, "0000") != 0;
  if (!fourDigitYear) return;
  std::string dbForm = text;
  dbForm[10] = ' ';
  if (dbForm.back() == 'Z') dbForm.replace(dbForm.size() - 1, 1, "+00");
  const std::optional<Instant> back = ParseInstant(dbForm);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->utcMicros == t->utcMicros);
  if (t->offsetSeconds % 60 == 0) FUZZ_CHECK(back->offsetSeconds == t->offsetSeconds);
}
