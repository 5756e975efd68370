// The features of this build, as the banner names them.
#include "shell/autoboot.h"

namespace zuvo {

FEATURE(feature_dns, ZT_FEATURE_DNS, "DNS");
FEATURE(feature_http, ZT_FEATURE_HTTP, "HTTP");
FEATURE(feature_iscsi, ZT_FEATURE_ISCSI, "iSCSI");
FEATURE(feature_tftp, ZT_FEATURE_TFTP, "TFTP");
FEATURE(feature_srp, ZT_FEATURE_SRP, "SRP");
FEATURE(feature_vlan, ZT_FEATURE_VLAN, "VLAN");
FEATURE(feature_aoe, ZT_FEATURE_AOE, "AoE");
FEATURE(feature_efi, ZT_FEATURE_EFI, "EFI");
FEATURE(feature_menu, ZT_FEATURE_MENU, "Menu");

}  // namespace zuvo
