// The utilities every package leans on.
#pragma once

#include "utils/channel.h"
#include "utils/compare.h"
#include "utils/every.h"
#include "utils/files.h"
#include "utils/gojson.h"
#include "utils/platform.h"
#include "utils/task.h"
