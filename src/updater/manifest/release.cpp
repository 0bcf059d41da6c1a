/*
 * Turns a release's JSON into a Release and back, and builds the server paths of the release and
 * of its packed manifest. Reading has two stages: the field tables give the JSON its shape, then
 * read_release checks the values that later steps use as a path and as size limits. Writing checks
 * nothing, so a Release with bad values is written as it stands and refused when read back.
 */
#include "updater/manifest/release.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "updater/transfer/manifest_fetch.h"

namespace ostmere {

namespace {

using json::Presence;

constexpr auto kPackedManifestRef = json::record<PackedManifestRef>(  //
    "PackedManifestRef",                                             //
    json::field<&PackedManifestRef::sha256>("sha256"),               //
    json::field<&PackedManifestRef::size>("size"),                   //
    json::field<&PackedManifestRef::stored>("stored"));

constexpr auto kRelease = json::record<Release>(                       //
    "Release",                                                         //
    json::field<&Release::schema_version>("schema_version"),           //
    json::field<Release>("manifest", Presence::required,               //
                         [](json::Value& value, Release& release) {    //
                             return value.read_record(release.manifest, kPackedManifestRef);
                         }),
    json::field<&Release::signature>("signature", Presence::nullable));

std::unexpected<Error> invalid(std::string cause) {
    return fail(Error::with_cause(std::string(invalid_release_message), std::move(cause)));
}

}  // namespace

Result<Release> read_release(std::string_view json) {
    auto release = json::read_document(json, kRelease);
    if (!release) return invalid(std::move(release.error().message));
    // Tested after the whole document was read, so a version 2 release whose fields do not fit the
    // table fails with the reader's message instead.
    if (release->schema_version != 1) {
        return invalid("schema_version " + std::to_string(release->schema_version) + " is not 1");
    }
    const PackedManifestRef& manifest = release->manifest;
    // The hash goes unchanged into packed_manifest_path, which checks nothing itself; this test
    // keeps slashes and dots out of the request path.
    if (!is_sha256_hex(manifest.sha256)) return invalid("the manifest's sha256 is not 64 lower-case hex digits");
    // Size 0 is refused, max_manifest_bytes itself passes and one byte more is refused.
    if (manifest.size == 0 || manifest.size > max_manifest_bytes) {
        return invalid("a manifest of " + std::to_string(manifest.size) + " bytes: the limit is " +
                       std::to_string(max_manifest_bytes));
    }
    if (manifest.stored == 0) return invalid("the packed manifest's stored length is 0");
    return release;
}

std::string write_release(const Release& release) {
    json::Writer out;
    out.begin_object();
    out.key("schema_version").number(release.schema_version);
    out.key("manifest").begin_object();
    out.key("sha256").string(release.manifest.sha256);
    out.key("size").number(release.manifest.size);
    out.key("stored").number(release.manifest.stored);
    out.end_object();
    if (release.signature) out.key("signature").string(*release.signature);
    out.end_object();
    return out.take();
}

std::string packed_manifest_path(std::string_view sha256) {
    return std::string(manifests_folder_name) + "/" + std::string(sha256);
}

std::string release_path(std::string_view platform) { return "v1/" + std::string(platform) + "/release.json"; }

}  // namespace ostmere
