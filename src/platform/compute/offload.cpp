#include "platform/compute/offload.hpp"

namespace quillery::compute {

boost::asio::thread_pool& workers() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

}  // namespace quillery::compute
