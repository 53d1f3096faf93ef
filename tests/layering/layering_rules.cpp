/*
 * Checks include lines against a layering: a total order of subsystems, and within a subsystem a
 * partial order of its rooms. The rooms are gathered first, then the order's wildcards are
 * expanded over them, then each include is judged, and last each subsystem's graph is searched for
 * cycles. An include that breaks the order is reported at once and stays out of the graph, so the
 * cycle search works on the order and the accepted includes alone.
 */
#include "layering/layering_rules.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <set>

namespace trlab::testing {
namespace {

struct Place {
    std::string subsystem;  // empty for a file directly in src/
    std::string room;
};

// Takes the first two directories of a path and ignores deeper ones: "a/b/c/x.h" gives subsystem a
// and room b, "a/x.h" gives a and kTopRoom, and "x.h" leaves both empty.
Place placeOf(const std::string& path) {
    const auto first = path.find('/');
    if (first == std::string::npos) {
        return {};
    }
    Place place{path.substr(0, first), kTopRoom};
    const auto second = path.find('/', first + 1);
    if (second != std::string::npos) {
        place.room = path.substr(first + 1, second - first - 1);
    }
    return place;
}

std::string quoted(const IncludeLine& include) {
    return include.file + ":" + std::to_string(include.line) + ": #include \"" + include.target +
           "\"";
}

// One subsystem's rooms, with an edge from each room to those it may lean on: the rooms the
// order puts below it and the rooms it includes.
struct RoomGraph {
    std::set<std::string> rooms;
    // Keyed by the upper room; holds direct steps only, which standsAbove follows further.
    std::map<std::string, std::set<std::string>> orderedBelow;
    // The first include of each step between two rooms, the witness named in a cycle.
    std::map<std::pair<std::string, std::string>, const IncludeLine*> includes;

    // Follows the order through rooms in between, so a above b and b above c puts a above c.
    // Includes do not count here. The seen set ends the walk even if the order itself runs in a
    // circle.
    bool standsAbove(const std::string& upper, const std::string& lower) const {
        std::set<std::string> seen;
        std::vector<std::string> todo{upper};
        while (!todo.empty()) {
            const std::string room = todo.back();
            todo.pop_back();
            const auto below = orderedBelow.find(room);
            if (below == orderedBelow.end()) {
                continue;
            }
            for (const auto& next : below->second) {
                if (next == lower) {
                    return true;
                }
                if (seen.insert(next).second) {
                    todo.push_back(next);
                }
            }
        }
        return false;
    }

    std::set<std::string> stepsFrom(const std::string& room) const {
        std::set<std::string> next;
        if (const auto below = orderedBelow.find(room); below != orderedBelow.end()) {
            next = below->second;
        }
        for (const auto& [step, include] : includes) {
            if (step.first == room) {
                next.insert(step.second);
            }
        }
        return next;
    }

    // The shortest cycle through `start`, as the rooms in order (start first), or empty.
    std::vector<std::string> cycleThrough(const std::string& start) const {
        // The search goes breadth first, so the first step back to the start closes a shortest
        // cycle. Each room remembers the room it was first reached from.
        std::map<std::string, std::string> cameFrom;
        std::deque<std::string> todo{start};
        while (!todo.empty()) {
            const std::string room = todo.front();
            todo.pop_front();
            for (const auto& next : stepsFrom(room)) {
                if (next == start) {
                    // Walks back from the last room: for a to b to c and back to a it collects c,
                    // b, a and then reverses them. The start never gets an entry in cameFrom, and
                    // the loop stops on reaching it.
                    std::vector<std::string> cycle{room};
                    while (cycle.back() != start) {
                        cycle.push_back(cameFrom.at(cycle.back()));
                    }
                    std::reverse(cycle.begin(), cycle.end());
                    return cycle;
                }
                if (cameFrom.emplace(next, room).second) {
                    todo.push_back(next);
                }
            }
        }
        return {};
    }

    std::string describeStep(const std::string& from, const std::string& to) const {
        // An include is preferred over the order when both give the step, as it names a file and
        // line to change.
        if (const auto include = includes.find({from, to}); include != includes.end()) {
            return quoted(*include->second);
        }
        return from + " stands above " + to + " in the order";
    }
};

}  // namespace

std::vector<std::string> findLayeringViolations(const std::vector<IncludeLine>& includes,
                                                const Layering& layering) {
    std::vector<std::string> violations;
    // A position in the list, 0 for the lowest subsystem, or -1 for an unlisted one; the type is
    // signed for that.
    const auto rankOf = [&](const std::string& subsystem) -> std::ptrdiff_t {
        const auto at =
            std::find(layering.subsystems.begin(), layering.subsystems.end(), subsystem);
        return at == layering.subsystems.end() ? -1 : at - layering.subsystems.begin();
    };

    // Why an include between these subsystems has no place in the order, or empty.
    const auto outsideTheOrder = [&](const std::string& from, const std::string& to) {
        for (const auto& subsystem : {from, to}) {
            if (subsystem.empty()) {
                // The literal is wrapped because all returns of the lambda must deduce the same
                // type.
                return std::string("a file directly in src/ belongs to no subsystem");
            }
            if (rankOf(subsystem) < 0) {
                return "src/" + subsystem +
                       "/ is not in the subsystems' order of src/CMakeLists.txt";
            }
        }
        return std::string();
    };

    std::map<std::string, RoomGraph> graphs;
    for (const auto& order : layering.rooms) {
        for (const auto& [lower, upper] : order.below) {
            for (const auto& room : {lower, upper}) {
                // Rooms named in the order are gathered even if no include touches them; the
                // wildcard is no room of its own.
                if (room != "*") {
                    graphs[order.subsystem].rooms.insert(room);
                }
            }
        }
    }
    for (const auto& include : includes) {
        for (const auto& path : {include.file, include.target}) {
            const Place place = placeOf(path);
            // A file directly in src/ lands under the empty subsystem, where its includes add no
            // step, since they are refused below.
            graphs[place.subsystem].rooms.insert(place.room);
        }
    }
    // Needs a second pass over the order, because a wildcard stands for all rooms of the
    // subsystem, including those known only from includes.
    for (const auto& order : layering.rooms) {
        RoomGraph& graph = graphs[order.subsystem];
        // Leaves out the room on the other side, so that none is put above itself. With rooms a, b
        // and c, "*" above a gives b and c, each with a below it.
        const auto expand = [&](const std::string& room, const std::string& other) {
            std::vector<std::string> rooms;
            if (room != "*") {
                rooms.push_back(room);
                return rooms;
            }
            std::copy_if(graph.rooms.begin(), graph.rooms.end(), std::back_inserter(rooms),
                         [&](const std::string& each) { return each != other; });
            return rooms;
        };
        for (const auto& [lower, upper] : order.below) {
            for (const auto& up : expand(upper, lower)) {
                for (const auto& down : expand(lower, upper)) {
                    graph.orderedBelow[up].insert(down);
                }
            }
        }
    }

    // Between subsystems the order is total, so every cycle runs back up at one of its
    // includes and is reported there.
    for (const auto& include : includes) {
        const Place from = placeOf(include.file);
        const Place to = placeOf(include.target);
        if (const std::string outside = outsideTheOrder(from.subsystem, to.subsystem);
            !outside.empty()) {
            violations.push_back(quoted(include) + ": " + outside);
            continue;
        }
        if (from.subsystem != to.subsystem) {
            // A later subsystem may include an earlier one: with the order a, b, an include from b
            // to a passes, and one from a to b is reported as 1 > 0.
            if (rankOf(to.subsystem) > rankOf(from.subsystem)) {
                violations.push_back(quoted(include) + ": runs back up: " + from.subsystem +
                                     " comes before " + to.subsystem + " in src/CMakeLists.txt");
            }
            continue;
        }
        if (from.room == to.room) {
            continue;
        }
        RoomGraph& graph = graphs[from.subsystem];
        // Rooms the order does not relate pass here in either direction; only a cycle can still
        // make their includes a violation.
        if (graph.standsAbove(to.room, from.room)) {
            violations.push_back(quoted(include) + ": runs back up: in " + from.subsystem + ", " +
                                 from.room + " stands below " + to.room);
            continue;
        }
        // emplace keeps the first include for a pair of rooms. The pointer refers to an element of
        // the caller's vector, which must stay unchanged during the call.
        graph.includes.emplace(std::make_pair(from.room, to.room), &include);
    }

    for (const auto& [subsystem, graph] : graphs) {
        // Rooms of a reported cycle are not used as a start again, or a cycle of three rooms would
        // be reported three times.
        std::set<std::string> reported;
        for (const auto& room : graph.rooms) {
            if (reported.count(room) != 0) {
                continue;
            }
            const auto cycle = graph.cycleThrough(room);
            if (cycle.empty()) {
                continue;
            }
            std::string rooms;
            std::string steps;
            for (std::size_t i = 0; i < cycle.size(); ++i) {
                // The modulo leads from the last room back to the first, so the cycle a, b gives
                // the steps a to b and b to a.
                const std::string& next = cycle[(i + 1) % cycle.size()];
                rooms += cycle[i] + " -> ";
                steps += (i == 0 ? "" : "; ") + graph.describeStep(cycle[i], next);
                reported.insert(cycle[i]);
            }
            violations.push_back("include cycle between the rooms of " + subsystem + ": " + rooms +
                                 cycle.front() + " (" + steps + ")");
        }
    }
    return violations;
}

}  // namespace trlab::testing
