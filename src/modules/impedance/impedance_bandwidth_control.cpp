// The impedance module's automatic demodulator bandwidth and the hold of its automatic
// functions.
#include "device/hw_time_constant.h"
#include "foundations/log_summary.h"
#include "foundations/qx_exception.h"
#include "modules/impedance/impedance_bandwidth.h"
#include "modules/impedance/impedance_param_access.h"
#include "modules/impedance/server_module_impedance.h"

namespace trlab {

namespace {
constexpr std::int64_t kSuppressNs = 20'000'000'000;

HwTimeConstant timeConstantsOf(std::int32_t deviceTypeCode) {
    switch (deviceTypeCode) {
        case 0:
            return HwTimeConstant(HwTimeConstant::kFamily1);
        case 1:
            return HwTimeConstant(HwTimeConstant::kFamily2);
        case 2:
            return HwTimeConstant(HwTimeConstant::kFamily4);
        default:
            QX_THROW(QXAPIException("Unknown device family."));
    }
}
}  // namespace

bool ServerModuleImpedance::autoBandwidth() {
    if (!isEnabled() || !autoBw_.value) {
        return false;
    }
    const double f = freq_.value;
    // The order is clamped: a bad order must not end the once-a-second step.
    const double tc = autoBandwidthTimeConstant(f, maxBandwidth_.value, omegaSuppression_.value,
                                                demodOrder_.value);
    if (timeConstantsOf(deviceInfo_.deviceTypeCode).isSameRegister(demodTimeConstant_.value, tc)) {
        return false;
    }
    QX_LOG_SUMMED(LogSummaryKind::ImpedanceSettingsChanged)
        << "Changed timeconstant from " << demodTimeConstant_.value << " to " << tc << " " << f;
    return impedance::assignParam(demodTimeConstant_, tc);
}

void ServerModuleImpedance::onBandwidthLimitChanged() {
    autoBandwidth();
}

void ServerModuleImpedance::onAutoSuppressChanged() {
    if (isEnabled() && autoSuppress_.value) {
        suppressUntil_ = (clock_ ? clock_() : 0) + kSuppressNs;
    }
}

void ServerModuleImpedance::onceASecond() {
    const std::int64_t now = clock_ ? clock_() : 0;
    if (nextTick_ >= now) {
        return;
    }
    if (suppressUntil_ < now) {
        autoBandwidth();
        impedance::assignParam(autoSuppress_, false);
    }
    // The minimum current range by frequency belongs to instruments with current inputs;
    // this family has none.
    if (ownAutoInputRange() == 1 && !rangeSearchStep()) {
        checkCurrentRange();
        checkVoltageRange();
    }
    nextTick_ = now + kTickNs;
}

}  // namespace trlab
