/*
 * Maps the four named priorities to display names, and all other numbers, negative ones included,
 * to one fallback.
 */
#include "model/records.hpp"

namespace quillery::model {

std::string_view String(MemoryPriority p) {
  switch (p) {
    case MemoryTemp:
      return "临时";
    case MemoryNormal:
      return "普通";
    case MemoryImportant:
      return "重要";
    case MemoryCore:
      return "核心";
    default:
      return "未知";
  }
}

}  // namespace quillery::model
