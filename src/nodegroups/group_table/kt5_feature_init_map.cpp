/*
 * Makes one constant table on the first call and returns that same object on later calls. A row
 * ties a feature code to a number of register ranges and to the functions that handle it. Two
 * small helpers build the rows: one for node groups, which takes the group's definition type, and
 * one for codes that have a single init function. The order of work is a separate list of codes
 * after the rows.
 */
#include "nodegroups/group_table/kt5_feature_init_map.h"

#include "device/bringup/feature_nodes.h"
#include "device/bringup/group_roots.h"
#include "device/state/device_command.h"
#include "nodegroups/auxiliary_io/auxins.h"
#include "nodegroups/auxiliary_io/auxouts.h"
#include "nodegroups/auxiliary_io/dios.h"
#include "nodegroups/cpus_and_accessories/cpus.h"
#include "nodegroups/cpus_and_accessories/xports.h"
#include "nodegroups/demodulators/demods.h"
#include "nodegroups/group_stubs.h"
#include "nodegroups/impedance/imps.h"
#include "nodegroups/modulation/mods.h"
#include "nodegroups/oscillators/oscs.h"
#include "nodegroups/pids/pids.h"
#include "nodegroups/plls/plls.h"
#include "nodegroups/signal_io/scopes.h"
#include "nodegroups/signal_io/sigins.h"
#include "nodegroups/signal_io/sigouts.h"
#include "nodegroups/system/status.h"
#include "nodegroups/system/system.h"

namespace trlab {
namespace {

// Def appears in no parameter, so a call has to name it. Without a refresh function the entry gets
// a null one, as for Oscs.
template <class Def>
std::shared_ptr<FeatureInitMapEntryBase> group(std::uint32_t code, std::uint32_t rangeCount,
                                               FeatureCreateFunction create,
                                               FeatureRefreshFunction refresh = nullptr) {
    return std::make_shared<FeatureInitMapEntry<Def>>(code, rangeCount, create, refresh);
}

// For codes without a definition type: 1, 2 and 15. The init function may be null, as for code 2.
std::shared_ptr<FeatureInitMapEntryBase> base(std::uint32_t code, std::uint32_t rangeCount,
                                              FeatureInitFunction init) {
    return std::make_shared<FeatureInitMapEntryBase>(code, rangeCount, init);
}

}  // namespace

const FeatureInitMap& kt5FeatureInitMap() {
    using namespace NodeDefs::KT5;
    // Initialised once, even when several threads make the first call together. The trailing list
    // holds the code of every row exactly once, so a new row needs its code there too. Row 20
    // states one range, the only count createImpsEPs accepts.
    static const FeatureInitMap map{
        {
            base(1, 1, &requirePayloadWord),
            base(2, 1, nullptr),
            group<Demods>(3, 2, &createDemodsEPs, &refreshDemodsEPs),
            group<Oscs>(4, 1, &createOscsEPs),
            group<Mods>(18, 1, &createModsEPs),
            group<SigIns>(5, 1, &createSigInsEPs),
            group<SigOuts>(6, 2, &createSigOutsEPs, &refreshGroupUnchanged),
            group<Scopes>(7, 2, &createScopesEPs),
            group<AuxOuts>(8, 1, &createAuxOutsEPs, &refreshGroupUnchanged),
            group<AuxIns>(9, 2, &createAuxInsEPs),
            group<DIOs>(10, 2, &createDIOsEPs),
            group<Status>(11, 1, &createStatusEPs),
            group<System>(12, 1, &createSystemEPs),
            group<CPUs>(13, 3, &createCPUsEPs),
            group<Xports>(14, 1, &createXportsEPs),
            base(15, 1, &initDeviceCommandChannel),
            group<PLLs>(16, 1, &createPLLsEPs, &refreshPLLsEPs),
            group<Features>(17, 1, &createFeaturesEPs),
            group<PIDs>(19, 3, &createPIDsEPs),
            group<Imps>(20, 1, &createImpsEPs),
        },
        {1, 2, 18, 20, 15, 11, 12, 9, 10, 13, 3, 4, 5, 6, 8, 19, 16, 17, 7, 14},
    };
    return map;
}

}  // namespace trlab
