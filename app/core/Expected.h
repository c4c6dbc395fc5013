// A value or a failure, for host services that report their own Failure.
#pragma once

#include "Outcome.h"

namespace quorvik {

template <class T, class E>
using Expected = Outcome<T, E>;

} // namespace quorvik
