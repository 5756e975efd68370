#include "core/feature.h"

namespace zuvo {

ZT_DEFINE(features);

}  // namespace zuvo
