// Reading and rendering a large config.json: 200 projects, 1000 services, creation receipts
// near their count and size limits. Every commit renders under the owner's lock; the
// receipts check runs on every read and before every agent creation.

#include <benchmark/benchmark.h>

#include <string>

#include "common/crypto.hpp"
#include "config/config_document.hpp"

namespace qv {
namespace {

Project make_project(int i) {
    Project p;
    p.id = uuid_v4();
    p.name = "Project " + std::to_string(i);
    p.description = "A project with a few services, actions and links, number " + std::to_string(i);
    p.logo = "logo-" + p.id + ".png";
    p.checks = {Json{{"kind", "lint"}, {"enabled", true}}, Json(1.5)};
    p.action_groups = {{"default", "Actions"}, {uuid_v4(), "Database"}};
    for (int a = 0; a < 5; ++a) {
        p.actions.push_back({uuid_v4(), "Action " + std::to_string(a),
                             "npm run task-" + std::to_string(a),
                             "/home/dev/projects/project-" + std::to_string(i), "play", a == 0,
                             a % 2 ? p.action_groups[1].id : "default"});
    }
    p.links = {{uuid_v4(), "Docs", "https://example.com/docs/" + std::to_string(i)},
               {uuid_v4(), "Issues", "https://example.com/issues/" + std::to_string(i)}};
    p.collapsed = {"group:" + p.action_groups[1].id};
    p.banner = "moss";
    return p;
}

Json make_receipt(const std::string& connection, const Project& project, int services) {
    Json list = Json::array();
    for (int s = 0; s < services; ++s) list.push_back(Json{{"id", uuid_v4()}});
    return Json{{"connection_id", connection},
                {"request_key", uuid_v4()},
                {"created_at", 1700000000000},
                {"digest", sha256_hex(project.id)},
                {"result", {{"project_id", project.id}, {"services", list}}}};
}

ConfigDocument make_large_document() {
    ConfigDocument doc;
    for (int i = 0; i < 200; ++i) doc.config.projects.push_back(make_project(i));
    for (int i = 0; i < 1000; ++i) {
        const Project& owner = doc.config.projects[i % 200];
        Service s{uuid_v4(),
                  owner.id,
                  "service " + std::to_string(i),
                  "/home/dev/projects/project-" + std::to_string(i % 200),
                  "npm run dev -- --port " + std::to_string(3000 + i),
                  std::nullopt};
        if (i % 2 == 0)
            s.readiness = ReadinessConfig{"http", "http://127.0.0.1:" + std::to_string(3000 + i)};
        doc.config.services.push_back(std::move(s));
    }
    doc.config.display.text_scale = 1.15f;
    doc.config.display.check_view = Json{{"filter", "all"}, {"open", Json::array({1, 2, 3})}};
    doc.config.last_project_id = doc.config.projects[0].id;
    doc.native = new_native_section();
    doc.native.revision = "123456";
    // 7 connections with 256 receipts each (the count limit), each naming 5 services; then
    // single-service receipts until the list is just under its size limit.
    for (int c = 0; c < 7; ++c) {
        std::string connection = uuid_v4();
        for (int r = 0; r < 256; ++r)
            doc.native.creation_receipts.push_back(
                make_receipt(connection, doc.config.projects[r % 200], 5));
    }
    std::string filler = uuid_v4();
    size_t size = compact_json_size(doc.native.creation_receipts);
    for (;;) {
        if (doc.native.creation_receipts.size() % 256 == 0) filler = uuid_v4();
        Json next = make_receipt(filler, doc.config.projects[0], 1);
        size_t grows = dump_json(next).size() + 1;
        if (size + grows > kMaxCreationReceiptsBytes) break;
        size += grows;
        doc.native.creation_receipts.push_back(std::move(next));
    }
    for (const auto& p : doc.config.projects) doc.native.created_projects[p.id] = uuid_v4();
    return doc;
}

const ConfigDocument& large_document() {
    static const ConfigDocument doc = make_large_document();
    return doc;
}

const std::string& large_text() {
    static const std::string text =
        *render_config_document(large_document().config, large_document().native);
    return text;
}

void BM_ReadConfigDocument(benchmark::State& state) {
    const std::string& text = large_text();
    for (auto _ : state) {
        auto doc = read_config_document(text);
        if (!doc) state.SkipWithError(doc.error().c_str());
        benchmark::DoNotOptimize(doc);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["receipts"] =
        static_cast<double>(large_document().native.creation_receipts.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadConfigDocument)->Unit(benchmark::kMillisecond);

void BM_RenderConfigDocument(benchmark::State& state) {
    const ConfigDocument& doc = large_document();
    for (auto _ : state) {
        auto text = render_config_document(doc.config, doc.native);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_RenderConfigDocument)->Unit(benchmark::kMillisecond);

// The strict JSON reader's share of reading the document.
void BM_StrictJsonOfDocument(benchmark::State& state) {
    const std::string& text = large_text();
    for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
}
BENCHMARK(BM_StrictJsonOfDocument)->Unit(benchmark::kMillisecond);

void BM_CheckCreationReceipts(benchmark::State& state) {
    const auto& receipts = large_document().native.creation_receipts;
    for (auto _ : state) benchmark::DoNotOptimize(check_creation_receipts(receipts));
}
BENCHMARK(BM_CheckCreationReceipts)->Unit(benchmark::kMillisecond);

void BM_ConfigSnapshot(benchmark::State& state) {
    const ConfigDocument& doc = large_document();
    for (auto _ : state) {
        std::string text = dump_json(to_document(make_config_snapshot(doc.config, doc.native)));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ConfigSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
