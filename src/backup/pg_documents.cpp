/*
 * Converts between the database's site export and a map of file name to text, so that backup code
 * can treat a database like a folder of documents. Reading encodes the exported records and
 * positions; replacing gathers the given documents into one PGSite and hands it over in a single
 * import. Both directions use the same two names to tell encoded documents from settings, whose
 * text passes through unchanged.
 */
#include "backup/pg_documents.h"

#include "library/progress.h"
#include "store/document_codec.h"
#include "store/pg/pg_store.h"

namespace {

constexpr const char* kRecords = "store.json";
constexpr const char* kPositions = "progress.json";

class PGSiteDocuments : public SiteDocuments {
public:
    explicit PGSiteDocuments(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    std::string label() const override { return "postgresql"; }

    Result<std::map<std::string, std::string>> read() override {
        auto site = pgExportSite(*db_);
        if (!site) {
            return fail(site.error());
        }
        std::map<std::string, std::string> files = site->settings;
        files[kRecords] = encodeDocument(site->records);
        // Without positions there is no progress.json at all, while store.json is written even
        // when there are no records.
        if (!site->positions.empty()) {
            files[kPositions] = encodeProgress(site->positions);
        }
        return files;
    }

    Result<bool> holdsRecords() override { return pgHasRecords(*db_); }

    Status replace(const std::map<std::string, std::string>& files) override {
        PGSite site;
        for (const auto& [name, text] : files) {
            if (name == kRecords) {
                // A document that cannot be decoded ends the call before pgImportSite runs, so the
                // database stays as it was.
                auto doc = decodeDocument(text);
                if (!doc) {
                    return fail(doc.error().wrap(kRecords));
                }
                site.records = *std::move(doc);
            } else if (name == kPositions) {
                auto positions = decodeProgress(text);
                if (!positions) {
                    return fail(ErrorCode::Invalid, std::string(kPositions) + ": not readable");
                }
                site.positions = *std::move(positions);
            } else {
                site.settings.emplace(name, text);
            }
        }
        return pgImportSite(*db_, site);
    }

private:
    std::shared_ptr<PGDatabase> db_;
};

}  // namespace

std::unique_ptr<SiteDocuments> pgSiteDocuments(std::shared_ptr<PGDatabase> db) {
    return std::make_unique<PGSiteDocuments>(std::move(db));
}
