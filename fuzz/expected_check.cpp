// Configure-time check for clang builds (see CMakeLists.txt): libstdc++'s std::expected must come
// out with the same triviality as under g++, and run the destructors of what it holds.
#include <expected>
#include <string>
#include <type_traits>

static_assert(std::is_trivially_destructible_v<std::expected<int, int>>);
static_assert(!std::is_trivially_destructible_v<std::expected<std::string, int>>);
static_assert(!std::is_trivially_destructible_v<std::expected<int, std::string>>);
static_assert(std::is_trivially_copy_constructible_v<std::expected<int, int>>);
static_assert(!std::is_trivially_copy_constructible_v<std::expected<std::string, int>>);
static_assert(std::is_trivially_move_constructible_v<std::expected<int, int>>);
static_assert(std::is_trivially_destructible_v<std::expected<void, int>>);
static_assert(!std::is_trivially_destructible_v<std::expected<void, std::string>>);

namespace {
int destroyed = 0;
struct Counted {
  ~Counted() { ++destroyed; }
};
}  // namespace

int main() {
  {
    std::expected<Counted, int> a{};
    std::expected<Counted, int> b = a;
    std::expected<void, std::string> c = std::unexpected(std::string(40, 'x'));
  }
  return destroyed == 2 ? 0 : 1;
}
