#pragma once

// What each fuzz target does with one input, shared by the libFuzzer targets (fuzz/*.cpp) and the
// regression test that replays fuzz/regressions/<target>/ in every ordinary test run
// (tests/cpp/fuzz_regressions_test.cpp), so that both run exactly the same code.
//
// A driver returns normally when the reader answered the input with one of its documented
// exceptions or read it through. It throws InvariantViolation when the reader broke a promise
// (a row lost without an error, a long value shorter than its size, a walk that stands still);
// every other exception escapes too, so that the fuzzer reports it as a crash.

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "application/composition_root.h"
#include "application/sqlce_database.h"
#include "application/table_row_range.h"
#include "domain/bytes.h"
#include "domain/column_types.h"
#include "domain/database_enums.h"
#include "domain/errors.h"
#include "domain/page_checksum.h"
#include "domain/page_storage.h"
#include "domain/row_values.h"
#include "parsing/catalog_row_decoder.h"
#include "parsing/i_logical_page_resolver.h"
#include "parsing/lob_chain_registry.h"
#include "parsing/page_format.h"
#include "parsing/row_decoder.h"
#include "parsing/table_definition.h"

namespace sdf::fuzz {

// The password of every encrypted seed (fuzz/make_seeds.py writes them with it).
inline constexpr const char* kFuzzPassword = "fuzz-password";

// The reader broke one of its promises on this input.
class InvariantViolation : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

inline void check(bool condition, const char* promise) {
    if (!condition) {
        throw InvariantViolation(promise);
    }
}

// Runs `step`; returns false when it ended in one of the reader's documented exceptions.
template <typename Step>
bool documented(Step&& step) {
    try {
        step();
        return true;
    } catch (const domain::InvalidSdfException&) {
    } catch (const domain::InvalidPasswordException&) {
    } catch (const domain::UnsupportedEncryptionModeException&) {
    }
    return false;
}

#ifdef __linux__
// The input as a file with a path, without touching the disk: an anonymous memory file, reused
// for every input of the process and opened by its /proc path.
class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("tamarack-fuzz", MFD_CLOEXEC)) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "memfd_create");
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& hold(const std::uint8_t* data, std::size_t size) {
        if (::ftruncate(fd_, 0) != 0) {
            throw std::system_error(errno, std::generic_category(), "ftruncate");
        }
        std::size_t written = 0;
        while (written < size) {
            const ssize_t n =
                ::pwrite(fd_, data + written, size - written, static_cast<off_t>(written));
            if (n <= 0) {
                throw std::system_error(errno, std::generic_category(), "pwrite");
            }
            written += static_cast<std::size_t>(n);
        }
        return path_;
    }

    static MemoryFile& instance() {
        static MemoryFile file;
        return file;
    }

private:
    int fd_;
    std::string path_;
};
#else
// Elsewhere (the suite cross-compiled for Windows) the input goes to a file of its own in the
// temporary directory, rewritten for every input and removed with the process's last use.
class MemoryFile {
public:
    MemoryFile()
        : path_(std::filesystem::temp_directory_path() /
                ("tamarack-fuzz-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                 ".sdf")) {}
    ~MemoryFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& hold(const std::uint8_t* data, std::size_t size) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        out.close();
        if (!out) {
            throw std::runtime_error("cannot write the input file");
        }
        const std::u8string utf8 = path_.u8string();
        text_.assign(utf8.begin(), utf8.end());
        return text_;
    }

    static MemoryFile& instance() {
        static MemoryFile file;
        return file;
    }

private:
    std::filesystem::path path_;
    std::string text_;
};
#endif

// ---- values ----------------------------------------------------------------------------------

inline void exercise_lob(const domain::LazyLob& lob) {
    // A database that tolerates damage keeps a row whose long value cannot be resolved, and the
    // value fails its own reads.
    if (dynamic_cast<const parsing::LobChainRegistry::UnreadableLobSource*>(lob.source().get())) {
        check(!documented([&] { static_cast<void>(lob.read_all()); }),
              "an unresolvable long value fails its reads with a documented error");
        return;
    }
    const std::uint64_t size = lob.size();
    domain::ByteVector all;
    // A long value whose pages fail their verification (checksum, kind, own id) fails its reads
    // with a documented error; the pages it reads are the same for its chunks.
    if (!documented([&] { all = lob.read_all(); })) {
        return;
    }
    check(all.size() == size, "a long value reads as many bytes as its size says");
    if (const auto source = lob.source()) {
        domain::ByteVector joined;
        const std::uint64_t chunks = source->chunk_count();
        for (std::uint64_t i = 0; i < chunks; ++i) {
            const domain::ByteVector chunk = source->read_chunk(i);
            check(chunk.size() <= domain::kPageSize, "a chunk is at most one page");
            joined.insert(joined.end(), chunk.begin(), chunk.end());
        }
        check(joined == all, "the chunks of a long value joined are the whole value");
    }
    if (lob.is_text()) {
        static_cast<void>(lob.read_text());
    }
}

inline void exercise_value(const domain::SqlValue& value) {
    if (const auto* when = std::get_if<domain::SqlDateTime>(&value)) {
        // One out of range is damage, never a value (a year past 9999 that no consumer holds).
        check(when->in_range(), "a datetime read lies within its type's range");
        static_cast<void>(when->calendar_date());
        static_cast<void>(when->milliseconds());
    } else if (const auto* number = std::get_if<domain::SqlDecimal>(&value)) {
        static_cast<void>(number->digits());
    } else if (const auto* lob = std::get_if<domain::LazyLob>(&value)) {
        exercise_lob(*lob);
    }
}

inline void exercise_row(const domain::DecodedRow& row,
                         const std::vector<parsing::ColumnDefinition>& columns) {
    check(row.size() == columns.size(), "a row has one value per column");
    for (std::size_t i = 0; i < row.size(); ++i) {
        check(row[i].first == columns[i].name, "a row's values are in column order");
        exercise_value(row[i].second);
    }
}

// ---- whole files -----------------------------------------------------------------------------

struct WalkResult {
    std::size_t rows = 0;
    std::size_t errors = 0;
};

// Walks a table as the Python row iterator does: a damaged row raises once and the walk goes on
// after it.
inline WalkResult walk_table(const application::SqlceDatabase& db, const std::string& name) {
    const parsing::TableDefinition& table = db.find_table(name);
    const application::TableRowRange range = db.iterate_table(name);
    // Each step moves to a later slot, so a walk has at most one step per slot of its pages.
    const std::size_t max_steps = table.pages.size() * parsing::data_page::kMaxSlots + 1;
    WalkResult result;
    auto it = range.end();
    for (std::size_t steps = 0;; ++steps) {
        check(steps <= max_steps, "a table walk ends within one step per slot");
        const auto before = it;
        const bool ok = documented([&] { ++it; });
        if (!ok) {
            ++result.errors;
            if (it.at_end()) {
                // A walk that ends short of the stored row count raises at its end, and stays
                // there.
                ++it;
                check(it.at_end(), "a walk that ended short stays at its end");
                break;
            }
            check(!it.has_row() && !(it == before),
                  "a failed step stands on the damaged row, after the previous one");
            continue;
        }
        if (it.at_end()) {
            break;
        }
        check(it.has_row() && !(it == before), "a successful step stands on a new row");
        exercise_row(*it, table.columns);
        ++result.rows;
    }
    return result;
}

inline constexpr std::uint64_t kMaxDirectListEntries = 33;

// Every row of a table, all or nothing, as the binding's read_table gathers them.
inline std::vector<domain::DecodedRow> read_whole_table(const application::SqlceDatabase& db,
                                                        const std::string& name) {
    const application::TableRowRange range = db.iterate_table(name);
    std::vector<domain::DecodedRow> rows;
    for (auto it = range.begin(); !it.at_end(); ++it) {
        rows.push_back(std::move(*it));
    }
    return rows;
}

// The decrypted copy of the whole file, into a buffer of its size as the binding makes it.
inline domain::ByteVector export_whole_file(const application::SqlceDatabase& db) {
    domain::ByteVector file(db.page_count() * domain::kPageSize);
    db.export_decrypted_into(file);
    return file;
}

inline void exercise_table(const application::SqlceDatabase& db, const std::string& name) {
    const parsing::TableDefinition& table = db.find_table(name);
    // The schema reads the table's root page (its identity counters): a root past the end of the
    // file fails it with a documented error, and the table cannot be read.
    std::vector<application::ColumnSchema> schema;
    if (!documented([&] { schema = db.table_schema(name); })) {
        return;
    }
    check(schema.size() == table.columns.size(), "a schema has one entry per column");
    // A bitmap-form list names each page at most once; a direct-form list has 33 entries.
    check(table.pages.size() <= std::max<std::uint64_t>(db.page_count(), kMaxDirectListEntries),
          "a table's page list is no longer than the file has pages");

    // A table's page list is read at its first read; a list naming pages past the end of the
    // file fails that read with a documented error, and the table cannot be read.
    if (!documented([&] { static_cast<void>(db.iterate_table(name)); })) {
        return;
    }
    const WalkResult walk = walk_table(db, name);
    std::size_t read_rows = 0;
    const bool read_ok = documented([&] {
        const std::vector<domain::DecodedRow> rows = read_whole_table(db, name);
        read_rows = rows.size();
        for (const domain::DecodedRow& row : rows) {
            exercise_row(row, table.columns);
        }
    });
    // read_table is all-or-nothing over the same rows as the walk.
    check(read_ok == (walk.errors == 0), "read_table fails exactly when some row is damaged");
    check(!read_ok || read_rows == walk.rows, "read_table returns every row the walk returns");
    documented([&] { static_cast<void>(db.row_count(name)); });
    // Damaged key and index records fail only the call that needs them.
    documented([&] { static_cast<void>(db.primary_key(name)); });
    documented([&] { static_cast<void>(db.indexes(name)); });
    documented([&] { static_cast<void>(db.foreign_keys(name)); });
    documented([&] { static_cast<void>(db.unique_constraints(name)); });
}

inline void exercise_database(const application::SqlceDatabase& db) {
    const std::vector<std::string> names = db.list_tables();
    for (const std::string& name : names) {
        exercise_table(db, name);
    }
    // Damaged rows leave the database as it was.
    check(db.list_tables() == names, "the table list does not change while tables are read");
}

// ---- damaged pages ---------------------------------------------------------------------------

// Every value of every table in words, long values read whole: what a strict read gives of a
// file, to compare two reads. Nothing when any of it raises.
// One row in the words of strict_contents, long values read whole (which may throw).
inline void append_row_text(std::string& out, const domain::DecodedRow& row) {
    auto bytes = [&](const void* data, std::size_t size) {
        out.append(std::to_string(size)).push_back(':');
        out.append(static_cast<const char*>(data), size);
    };
    out.append("\nrow");
    for (const auto& [column, value] : row) {
        out.push_back(' ');
        out.append(std::to_string(value.index())).push_back('=');
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::monostate>) {
                } else if constexpr (std::is_same_v<V, std::string>) {
                    bytes(v.data(), v.size());
                } else if constexpr (std::is_same_v<V, domain::ByteVector>) {
                    bytes(v.data(), v.size());
                } else if constexpr (std::is_same_v<V, domain::LazyLob>) {
                    const domain::ByteVector all = v.read_all();
                    bytes(all.data(), all.size());
                } else if constexpr (std::is_same_v<V, domain::SqlDateTime>) {
                    out.append(std::to_string(v.days)).push_back(',');
                    out.append(std::to_string(v.ticks));
                } else if constexpr (std::is_same_v<V, domain::SqlDecimal>) {
                    out.append(std::to_string(v.scale)).push_back(',');
                    out.append(v.digits()).push_back(v.positive ? '+' : '-');
                } else if constexpr (std::is_same_v<V, domain::SqlGuid>) {
                    bytes(v.bytes.data(), v.bytes.size());
                } else if constexpr (std::is_same_v<V, domain::SqlMoney>) {
                    out.append(std::to_string(v.ten_thousandths));
                } else if constexpr (std::is_same_v<V, double>) {
                    bytes(&v, sizeof v);
                } else {
                    out.append(std::to_string(v));
                }
            },
            value);
    }
}

inline std::optional<std::string> strict_contents(const application::SqlceDatabase& db,
                                                  std::set<std::string>* rows = nullptr) {
    std::string out;
    const bool ok = documented([&] {
        for (const std::string& name : db.list_tables()) {
            out.append("\ntable ").append(name).push_back(' ');
            out.append(std::to_string(db.row_count(name)));
            const application::TableRowRange range = db.iterate_table(name);
            for (auto it = range.begin(); it != range.end(); ++it) {
                const std::size_t row_start = out.size();
                append_row_text(out, *it);
                if (rows != nullptr) {
                    rows->insert(name + '\0' + out.substr(row_start));
                }
            }
        }
    });
    return ok ? std::optional<std::string>(std::move(out)) : std::nullopt;
}

// The rows the intact file holds beside its live ones: in older copies of its tables' data pages
// and in freed slots (what recover_rows finds). When a damaged page took a live page's map entry
// with it, salvage may take the only copy left of that page, an older one: its rows are rows the
// file held, not rows made up. False when they cannot be known: recovery refuses a file one of
// whose pages fails its verification, and then what salvage may take from older copies is not
// known either.
inline bool add_rows_held_elsewhere(const application::SqlceDatabase& db,
                                    std::set<std::string>& rows) {
    std::vector<application::RecoveredRow> recovered;
    if (!documented([&] { recovered = db.recover_rows(); })) {
        return false;
    }
    for (const application::RecoveredRow& found : recovered) {
        std::string text;
        if (documented([&] { append_row_text(text, found.row); })) {
            rows.insert(found.table + '\0' + text);
        }
    }
    return true;
}

// The oracle of salvage: every row that a salvage read of a damaged file gives (each table's
// walk stepping past the rows it cannot read) is a row of that table that the intact file
// holds: a live row, or one of an older page copy or a freed slot (add_rows_held_elsewhere).
inline void check_salvaged_rows(const std::string& path, const char* password,
                                const std::set<std::string>& intact_rows) {
    std::shared_ptr<application::SqlceDatabase> db;
    if (!documented([&] {
            db = application::open_database(path, password, std::nullopt,
                                            application::Tolerance::kSalvage);
        })) {
        return;
    }
    std::vector<std::string> names;
    if (!documented([&] { names = db->list_tables(); })) {
        return;
    }
    for (const std::string& name : names) {
        std::optional<application::TableRowRange> range;
        if (!documented([&] { range.emplace(db->iterate_table(name)); })) {
            continue;
        }
        auto it = range->before_first();
        for (std::size_t step = 0; step < 1'000'000; ++step) {
            bool moved = false;
            if (!documented([&] {
                    ++it;
                    moved = true;
                })) {
                if (it.at_end()) {
                    break;
                }
                continue;  // the walk stands on the damaged row; the next advance passes it
            }
            if (moved && it.at_end()) {
                break;
            }
            std::string text;
            if (!documented([&] { append_row_text(text, *it); })) {
                continue;  // a long value that can no longer be read: no whole row to compare
            }
            check(intact_rows.contains(name + '\0' + text),
                  "salvage of a damaged file never yields a row the intact file does not hold");
        }
    }
}

// The oracle of damaged pages: one page of a file that reads strictly is damaged (zeroed, filled
// with bytes of the input, or one bit flipped, page and kind chosen by the input's own bytes), and
// the strict read of the damaged file either raises or gives exactly what the intact file gave.
// Every page carries its checksum, and what the reader expects of it is checked where it is
// reached, so a damaged page is never read as other content.
// `intact_rows` is null when the rows the intact file holds beside its live ones are not known:
// salvage's rows are then not checked, the strict read still is.
inline void damage_one_page(const std::uint8_t* data, std::size_t size, const std::string& intact,
                            const std::set<std::string>* intact_rows, const char* password) {
    const std::size_t pages = size / domain::kPageSize;
    if (pages < 2 || size < 8) {
        return;
    }
    std::uint64_t seed = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        seed = seed * 131 + data[size - 1 - i];
    }
    const std::size_t page = 1 + seed % (pages - 1);
    domain::ByteVector damaged(data, data + size);
    std::uint8_t* start = damaged.data() + page * domain::kPageSize;
    switch ((seed >> 20) % 3) {
        case 0:
            std::fill_n(start, domain::kPageSize, std::uint8_t{0});
            break;
        case 1:
            for (std::size_t i = 0; i < domain::kPageSize; ++i) {
                start[i] = static_cast<std::uint8_t>(start[i] ^ data[(i * 7 + seed) % size] ^ 0x5A);
            }
            break;
        default: {
            const std::size_t bit = (seed >> 24) % (domain::kPageSize * 8);
            start[bit / 8] = static_cast<std::uint8_t>(start[bit / 8] ^ (1u << (bit % 8)));
        }
    }
    if (std::equal(damaged.begin(), damaged.end(), data)) {
        return;
    }
    const std::string& path = MemoryFile::instance().hold(damaged.data(), damaged.size());
    if (intact_rows != nullptr) {
        check_salvaged_rows(path, password, *intact_rows);
    }
    std::shared_ptr<application::SqlceDatabase> db;
    if (!documented([&] { db = application::open_database(path, password); })) {
        return;
    }
    if (const std::optional<std::string> read = strict_contents(*db)) {
        check(*read == intact, "a damaged page never changes a strict read in silence");
    }
}

// Most mutations change a file's length, and a file that is not whole pages is refused at once;
// so such an input is also tried cut down to whole pages, to reach the pages' contents.
template <typename Open>
void with_whole_pages(const std::uint8_t* data, std::size_t size, Open open) {
    open(data, size);
    if (const std::size_t whole = size - size % domain::kPageSize; whole != size && whole != 0) {
        open(data, whole);
    }
}

// The same file opened to tolerate damage, as salvage opens it: what a strict open reads, it
// opens too, and everything it reads keeps the promises of a strict read.
inline void open_file_tolerantly(const std::string& path, bool strict_opened) {
    std::shared_ptr<application::SqlceDatabase> db;
    const bool opened = documented([&] {
        db = application::open_database(path, std::string(), std::nullopt,
                                        application::Tolerance::kSalvage);
    });
    check(opened || !strict_opened, "a file that opens strictly opens to tolerate damage too");
    if (opened) {
        exercise_database(*db);
        static_cast<void>(db->take_damage_notes());
    }
}

inline void open_file(const std::uint8_t* data, std::size_t size) {
    const std::string& path = MemoryFile::instance().hold(data, size);
    std::shared_ptr<application::SqlceDatabase> db;
    const bool opened = documented([&] { db = application::open_database(path, std::string()); });
    open_file_tolerantly(path, opened);
    if (!opened) {
        return;
    }
    exercise_database(*db);
    domain::ByteVector exported;
    if (documented([&] { exported = export_whole_file(*db); })) {
        check(exported.size() == size && std::equal(exported.begin(), exported.end(), data),
              "a plain file exports as itself");
    }
    std::set<std::string> intact_rows;
    if (const std::optional<std::string> intact = strict_contents(*db, &intact_rows)) {
        const bool known = add_rows_held_elsewhere(*db, intact_rows);
        db.reset();
        damage_one_page(data, size, *intact, known ? &intact_rows : nullptr, "");
    }
}

inline void open_encrypted_file(const std::uint8_t* data, std::size_t size) {
    const std::string& path = MemoryFile::instance().hold(data, size);
    documented([&] {
        static_cast<void>(application::SqlceDatabase::verify_password(path, kFuzzPassword));
    });
    std::shared_ptr<application::SqlceDatabase> db;
    if (!documented([&] { db = application::open_database(path, kFuzzPassword); })) {
        return;
    }
    documented([&] {
        check(application::SqlceDatabase::verify_password_with_mode(path, kFuzzPassword,
                                                                    db->resolved_encryption_mode()),
              "the mode that opened the file verifies the password");
    });
    exercise_database(*db);
    domain::ByteVector exported;
    if (!documented([&] { exported = export_whole_file(*db); })) {
        return;
    }
    check(exported.size() == db->page_count() * domain::kPageSize,
          "the decrypted copy has every page");
    const std::vector<std::string> names = db->list_tables();
    db.reset();
    const std::string& plain_path = MemoryFile::instance().hold(exported.data(), exported.size());
    std::shared_ptr<application::SqlceDatabase> plain;
    check(documented([&] { plain = application::open_database(plain_path, std::string()); }),
          "the decrypted copy opens without a password");
    check(plain->list_tables() == names, "the decrypted copy holds the same tables");
}

// fuzz_open_file: the input is a whole file, opened without a password.
inline void run_open_file(const std::uint8_t* data, std::size_t size) {
    with_whole_pages(data, size, open_file);
}

// fuzz_open_encrypted: the input is a whole file, opened with kFuzzPassword; the decrypted copy
// is opened again as a plain file and must hold the same tables.
inline void run_open_encrypted(const std::uint8_t* data, std::size_t size) {
    with_whole_pages(data, size, open_encrypted_file);
}

// ---- mutations that get past page verification -----------------------------------------------

// A page checksum is no seal: anyone can stamp one, as a hostile or carelessly repaired file has
// them. A mutation inside a page fails that page's checksum, so a whole-file target whose inputs
// never carry a fresh checksum stops at page verification and rarely reaches the parsers behind
// it. The whole-file mutator therefore mutates most inputs one page at a time, in place and at
// the page's length (so that the pages after it stay where the page map says), and stamps the
// changed page's checksum (the header page's too, which is the same sum). The other inputs get
// libFuzzer's mutation of the whole file and keep their failed checksums, so that both the
// checksum path and the parsers stay covered.
inline constexpr unsigned kStampOneInputIn = 4;  // 1 input in 4: a whole-file mutation, unstamped

// Stamps the checksum of the page that starts at `page`.
inline void stamp_page(std::uint8_t* page) {
    const std::uint32_t checksum = domain::page_checksum(domain::ByteSpan(page, domain::kPageSize));
    for (std::size_t i = 0; i < domain::page_checksum_layout::kSize; ++i) {
        page[domain::page_checksum_layout::kOffset + i] =
            static_cast<std::uint8_t>(checksum >> (8 * i));
    }
}

// The whole-file targets' mutator over libFuzzer's own mutation (`mutate`, LLVMFuzzerMutate),
// choosing by `seed`: one page of a file of whole pages mutated in place and stamped, or the
// whole input mutated as libFuzzer would.
template <typename Mutate>
std::size_t mutate_and_stamp(std::uint8_t* data, std::size_t size, std::size_t max_size,
                             unsigned seed, Mutate mutate) {
    const std::size_t pages = size / domain::kPageSize;
    if (seed % kStampOneInputIn == 0 || pages == 0 || size % domain::kPageSize != 0) {
        return mutate(data, size, max_size);
    }
    std::uint8_t* const page = data + (seed / kStampOneInputIn) % pages * domain::kPageSize;
    domain::ByteVector scratch(page, page + domain::kPageSize);
    // A mutation that shortens the page leaves the rest of its old bytes after what it gave.
    const std::size_t mutated = mutate(scratch.data(), domain::kPageSize, domain::kPageSize);
    std::copy_n(scratch.begin(), std::min(mutated, domain::kPageSize), page);
    stamp_page(page);
    return size;
}

// ---- decoders --------------------------------------------------------------------------------

// Pages and a page map for the long-value registry: logical id k names physical page k - 1.
class FuzzPageStorage : public domain::IPageStorage {
public:
    explicit FuzzPageStorage(std::vector<domain::ByteVector> pages) : pages_(std::move(pages)) {}
    std::uint64_t page_count() const override { return pages_.size(); }
    // Every page is 4096 bytes and lives as long as the storage.
    domain::PageHandle read_page(std::uint64_t page_number) override {
        if (page_number >= pages_.size()) {
            throw std::out_of_range("page number out of range");
        }
        return domain::PageHandle::unowned(pages_[page_number].data());
    }

private:
    std::vector<domain::ByteVector> pages_;
};

class FuzzPageResolver : public parsing::ILogicalPageResolver {
public:
    std::optional<std::uint64_t> resolve(domain::IPageStorage& storage,
                                         std::uint32_t logical_id) override {
        if (logical_id == 0 || logical_id > storage.page_count()) {
            return std::nullopt;
        }
        return logical_id - 1;
    }
};

// The decoder input:
//
//   byte 0               column count n (low 6 bits)
//   5 bytes per column   type code (u8; unnamed codes become unknown, as the catalog builder
//                        makes them), stored size (u16), ordinal (u8), precision and scale
//                        (u8: low and high nibble)
//   u16                  row length R
//   R bytes              the row (also decoded as a catalog record)
//   the rest             long-value pages, 4096 bytes each, the last one zero-filled; at most 16
struct DecoderInput {
    parsing::TableDefinition table;
    domain::ByteSpan row;
    std::vector<domain::ByteVector> pages;
};

inline constexpr std::size_t kColumnSpecSize = 5;
inline constexpr std::size_t kMaxDecoderPages = 16;

inline DecoderInput decode_input(domain::ByteSpan input) {
    DecoderInput out;
    out.table.name = "fuzz";
    std::size_t at = 0;
    const std::size_t n = input.empty() ? 0 : (input[at++] & 0x3F);
    for (std::size_t i = 0; i < n && at + kColumnSpecSize <= input.size(); ++i) {
        const std::uint16_t code = input[at];
        parsing::ColumnDefinition column;
        column.name = std::to_string(i);
        column.name.insert(0, 1, 'c');
        column.type_code =
            domain::is_named_column_type(code) ? code : domain::column_type::kUnknownType;
        column.size = parsing::read_u16(input, at + 1);
        column.ordinal = input[at + 3];
        column.precision = input[at + 4] & 0x0F;
        column.scale = input[at + 4] >> 4;
        out.table.columns.push_back(std::move(column));
        at += kColumnSpecSize;
    }
    std::stable_sort(out.table.columns.begin(), out.table.columns.end(),
                     [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; });
    std::size_t row_size = 0;
    if (at + 2 <= input.size()) {
        row_size = std::min<std::size_t>(parsing::read_u16(input, at), input.size() - at - 2);
        at += 2;
    }
    out.row = input.subspan(at, row_size);
    at += row_size;
    while (at < input.size() && out.pages.size() < kMaxDecoderPages) {
        const std::size_t take = std::min(domain::kPageSize, input.size() - at);
        domain::ByteVector page(domain::kPageSize, 0);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), take, page.begin());
        out.pages.push_back(std::move(page));
        at += take;
    }
    return out;
}

inline void run_decoders(const std::uint8_t* data, std::size_t size) {
    const domain::ByteSpan input(data, size);
    DecoderInput decoded = decode_input(input);

    const parsing::CatalogRowDecoder catalog_decoder;
    static_cast<void>(catalog_decoder.decode(decoded.row));
    static_cast<void>(catalog_decoder.decode(input));

    auto storage = std::make_shared<FuzzPageStorage>(std::move(decoded.pages));
    auto registry =
        std::make_shared<parsing::LobChainRegistry>(storage, std::make_shared<FuzzPageResolver>());
    const parsing::RowDecoder row_decoder(registry);
    domain::DecodedRow row;
    if (documented([&] {
            row = row_decoder.decode_row(parsing::TableRowLayout(decoded.table), decoded.row);
        })) {
        exercise_row(row, decoded.table.columns);
    }
}

}  // namespace sdf::fuzz
