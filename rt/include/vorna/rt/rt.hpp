#pragma once
// Everything of the async runtime helpers.
#include "vorna/rt/channel.hpp"
#include "vorna/rt/oneshot.hpp"
#include "vorna/rt/pipe.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/rt/sync.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/rt/watch.hpp"
