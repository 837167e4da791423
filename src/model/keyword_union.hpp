#pragma once

#include "model/records.hpp"

namespace quillery::model {

// Each distinct keyword of `first` then of `second` once (exact texts), in first-seen order.
// Present and empty when neither list has any.
Keywords UnionKeywords(const Keywords& first, const Keywords& second);

}  // namespace quillery::model
