#pragma once

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sdf::application {

// How much damage opening and reading a file steps past.
enum class Tolerance {
    // Every reference to a page past the end of the file raises, and so does a row whose long
    // value cannot be resolved.
    kStrict,
    // For reading what is left of a damaged file: a page map reference past the end of the file
    // counts as unmapped and is written to the damage notes, and so does a map, root, bitmap or
    // catalog page that fails its verification, so that the catalog and the page lists are read
    // as far as they go; a file of a partial last page is read to its last whole page; a long value
    // that cannot be resolved fails its own
    // reads only, not its row. A row continuation that is lost still fails its row.
    kSalvage,
};

// What a database opened to tolerate damage stepped past instead of raising: each reference to
// a page past the end of the file, in words, in the order first met. Filled by the page map,
// taken by whoever reports the losses. The map does not remember what it stepped past, so one
// reference met by several reads is noted once. Safe to use from several threads at once.
class DamageNotes {
public:
    void add(std::string note) {
        const std::lock_guard lock(mutex_);
        if (seen_.insert(note).second) {
            notes_.push_back(std::move(note));
        }
    }
    // The notes added since the last take.
    std::vector<std::string> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(notes_, {});
    }
    // Gives back notes taken, for the next take: notes met early on behalf of a table (while its
    // pages were looked at before its read) are handed out when the table is read.
    void give_back(const std::vector<std::string>& notes) {
        const std::lock_guard lock(mutex_);
        notes_.insert(notes_.end(), notes.begin(), notes.end());
    }

private:
    std::mutex mutex_;
    std::set<std::string> seen_;
    std::vector<std::string> notes_;
};

}  // namespace sdf::application
