#include "updater/manifest.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "updater/client_path.h"

namespace ostmere {

namespace {

using json::Presence;

constexpr auto kPackage = json::record<Package>(  //
    "Package",                                  //
    json::field<&Package::path>("path"),        //
    json::field<&Package::size>("size"),        //
    json::field<&Package::sha256>("sha256"));

constexpr auto kFileEntry = json::record<FileEntry>(                   //
    "FileEntry",                                                       //
    json::field<&FileEntry::path>("path"),                             //
    json::field<&FileEntry::size>("size"),                             //
    json::field<&FileEntry::sha256>("sha256"),                         //
    json::field<&FileEntry::executable>("executable", Presence::optional),  //
    json::field<&FileEntry::link>("link", Presence::nullable));

constexpr auto kManifest = json::record<Manifest>(                          //
    "Manifest",                                                             //
    json::field<&Manifest::schema_version>("schema_version"),               //
    json::field<&Manifest::platform>("platform"),                           //
    json::field<&Manifest::version>("version"),                             //
    json::field<Manifest>("files", Presence::required,                      //
                          [](json::Value& value, Manifest& manifest) {      //
                              return value.read_records(manifest.files, kFileEntry);
                          }),
    json::field<Manifest>("bootstrap", Presence::nullable, [](json::Value& value, Manifest& manifest) {
        return value.read_record(manifest.bootstrap.emplace(), kPackage);
    }));

constexpr std::string_view kBadPackage = "Paquete inicial inválido";
constexpr std::string_view kIncompatible = "Manifiesto incompatible o vacío";
constexpr std::string_view kBadHashOrDuplicate = "Hash inválido o ruta duplicada en el manifiesto";
constexpr std::string_view kLinkOnWindows = "Enlace no permitido en Windows";
constexpr std::string_view kBadLinkHash = "Hash de enlace inválido";
constexpr std::string_view kFileAndFolder = "Una ruta es archivo y directorio a la vez";
constexpr std::string_view kNoExecutable = "El manifiesto no contiene el ejecutable de Tessil";

bool is_ascii(std::string_view text) {
    // One OR over all bytes rather than a branch per byte, so that it vectorises.
    unsigned char any = 0;
    for (char c : text) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

// Owns the lower-case keys of one validation in large blocks, so that the key
// set holds views without one allocation per key.
class KeyArena {
public:
    // Copies `text` with ASCII letters lowered: for ASCII text that is its full
    // lower-case form; other text is lowered by the caller first.
    std::string_view store_lowered_ascii(std::string_view text) {
        char* out = allocate(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
        }
        return {out, text.size()};
    }

private:
    char* allocate(std::size_t size) {
        if (size > free_) {
            std::size_t block = std::max(kBlock, size);
            blocks_.push_back(std::make_unique<char[]>(block));
            next_ = blocks_.back().get();
            free_ = block;
        }
        char* out = next_;
        next_ += size;
        free_ -= size;
        return out;
    }

    static constexpr std::size_t kBlock = 256 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t free_ = 0;
};

// The lower-case keys of all entries, and the set of those seen so far.
// Keys are added first (add), then entered into the set one by one in list
// order (insert): the set is an open-addressing table (linear probing, at most
// half full, as most lookups are of absent keys) sized once for all keys, and knowing every key's hash in advance
// lets the slots of later keys be fetched from memory while earlier ones are
// checked. A slot holds 32 bits of the key's hash and the key's index, which
// keeps the table small; keys are compared only when those bits agree.
class KeySet {
public:
    explicit KeySet(std::size_t capacity) : slots_(std::bit_ceil(std::max<std::size_t>(16, 2 * capacity))) {
        keys_.reserve(capacity);
        hashes_.reserve(capacity);
    }

    // Adds the next key (it must outlive the set), not yet entered into the set.
    void add(std::string_view key) {
        keys_.push_back(key);
        hashes_.push_back(std::hash<std::string_view>{}(key));
    }

    // Asks for the slot where key `index` will be looked up.
    void prefetch(std::size_t index) const {
        if (index < hashes_.size()) __builtin_prefetch(&slots_[hashes_[index] & mask()]);
    }

    // Enters key `index` into the set; false when an equal key is already in it.
    bool insert(std::size_t index) {
        std::size_t hash = hashes_[index];
        std::uint32_t tag = tag_of(hash);
        for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
            Slot& slot = slots_[i];
            if (slot.tag == 0) {
                slot = Slot{tag, static_cast<std::uint32_t>(index)};
                return true;
            }
            if (slot.tag == tag && keys_[slot.index] == keys_[index]) return false;
        }
    }

    bool contains(std::string_view key) const {
        std::size_t hash = std::hash<std::string_view>{}(key);
        std::uint32_t tag = tag_of(hash);
        for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
            const Slot& slot = slots_[i];
            if (slot.tag == 0) return false;
            if (slot.tag == tag && keys_[slot.index] == key) return true;
        }
    }

    std::string_view key(std::size_t index) const { return keys_[index]; }

private:
    struct Slot {
        std::uint32_t tag = 0;  // 0: empty
        std::uint32_t index = 0;
    };

    static std::uint32_t tag_of(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32) | 1u; }
    std::size_t mask() const { return slots_.size() - 1; }

    std::vector<Slot> slots_;
    std::vector<std::string_view> keys_;
    std::vector<std::size_t> hashes_;
};

// The lower-case key of `path`.
std::string_view store_key(KeyArena& arena, std::string_view path) {
    if (is_ascii(path)) return arena.store_lowered_ascii(path);
    return arena.store_lowered_ascii(to_lower_full(path));
}

std::string_view client_executable_path(std::string_view platform) {
    if (platform.starts_with("windows-")) return "Tessil.exe";
    if (platform.starts_with("macos-")) return "Tessil.app/Contents/MacOS/Tessil";
    return "Tessil.x86_64";
}

bool valid_package(const Package& package) {
    if (package.size == 0 || !is_sha256_hex(package.sha256)) return false;
    constexpr std::string_view prefix = "packages/";
    constexpr std::string_view suffix = ".zip";
    std::string_view path = package.path;
    return path.size() == prefix.size() + package.sha256.size() + suffix.size() && path.starts_with(prefix) &&
           path.ends_with(suffix) && path.substr(prefix.size(), package.sha256.size()) == package.sha256;
}

}  // namespace

Result<Manifest> read_manifest(std::string_view json) { return json::read_document(json, kManifest); }

Result<void> validate_manifest(const Manifest& manifest, std::string_view platform) {
    if (manifest.bootstrap && !valid_package(*manifest.bootstrap)) return fail(std::string(kBadPackage));

    if (manifest.schema_version != 1 || manifest.platform != platform || !has_non_white_space(manifest.version) ||
        manifest.files.empty()) {
        return fail(std::string(kIncompatible));
    }

    const bool windows = platform.starts_with("windows-");
    KeyArena arena;
    // Key i is the lower-case key of entry i.
    KeySet seen(manifest.files.size());
    for (const FileEntry& entry : manifest.files) seen.add(store_key(arena, entry.path));

    constexpr std::size_t kPrefetchDistance = 16;
    for (std::size_t i = 0; i < kPrefetchDistance; ++i) seen.prefetch(i);
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const FileEntry& entry = manifest.files[i];
        seen.prefetch(i + kPrefetchDistance);
        if (auto checked = check_client_path(entry.path); !checked) return fail(std::move(checked.error()));
        if (!is_sha256_hex(entry.sha256)) return fail(std::string(kBadHashOrDuplicate));
        if (!seen.insert(i)) return fail(std::string(kBadHashOrDuplicate));
        if (entry.link) {
            if (windows) return fail(std::string(kLinkOnWindows));
            if (auto resolved = resolve_link_target(entry.path, *entry.link); !resolved) {
                return fail(std::move(resolved.error()));
            }
            if (entry.size != entry.link->size() || entry.sha256 != sha256_hex(*entry.link)) {
                return fail(std::string(kBadLinkHash));
            }
        }
    }

    // Every folder is looked at once, however many entries it holds: the
    // folders whose ancestors have been looked up, as written in the paths.
    std::unordered_set<std::string_view> checked_folders;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        std::string_view path = manifest.files[i].path;
        std::string_view key = seen.key(i);
        // For ASCII text the lower-case form works byte by byte, so an
        // ancestor's key is a prefix of the entry's key; other text is lowered anew.
        const bool ascii = key.size() == path.size() && is_ascii(path);
        for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            // A folder already looked at had all its own ancestors looked at too.
            if (!checked_folders.insert(path.substr(0, slash)).second) break;
            bool clash = ascii ? seen.contains(key.substr(0, slash))
                               : seen.contains(store_key(arena, path.substr(0, slash)));
            if (clash) return fail(std::string(kFileAndFolder));
        }
    }

    const std::string_view executable = client_executable_path(platform);
    for (const FileEntry& entry : manifest.files) {
        if (entry.path == executable && !entry.link) return {};
    }
    return fail(std::string(kNoExecutable));
}

std::string write_manifest(const Manifest& manifest) {
    json::Writer out;
    out.reserve(256 + manifest.files.size() * 200);
    out.begin_object();
    out.key("schema_version").number(manifest.schema_version);
    out.key("platform").string(manifest.platform);
    out.key("version").string(manifest.version);
    out.key("files").begin_array();
    for (const FileEntry& entry : manifest.files) {
        out.begin_object();
        out.key("path").string(entry.path);
        out.key("size").number(entry.size);
        out.key("sha256").string(entry.sha256);
        out.key("executable").boolean(entry.executable);
        out.key("link");
        if (entry.link) {
            out.string(*entry.link);
        } else {
            out.null();
        }
        out.end_object();
    }
    out.end_array();
    if (manifest.bootstrap) {
        out.key("bootstrap").begin_object();
        out.key("path").string(manifest.bootstrap->path);
        out.key("size").number(manifest.bootstrap->size);
        out.key("sha256").string(manifest.bootstrap->sha256);
        out.end_object();
    }
    out.end_object();
    return out.take();
}

}  // namespace ostmere
