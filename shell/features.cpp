// Features of this build that have no module of their own to name them;
// every protocol module contributes its own row beside its code, so the
// banner lists only what is built in.
#include "core/feature.h"

namespace zuvo {

FEATURE(feature_efi, ZT_FEATURE_EFI, "EFI", 36);

}  // namespace zuvo
