#pragma once
// The saved graphs of the nearest-neighbour index, in the catalogue's index folder: "<stem>.tag" names
// the catalogue the graph was built from (its random id), the file ids of its entries, the whitening
// table and the graph file beside it ("<stem>-<random>.hnsw", with its size and checksum). A graph is
// used only when its tag and file are whole and name this catalogue and table.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/hnsw_graph.h"

namespace kolvanet {

class Database;

// The saved graph of the raw or the whitened index, in the catalogue's index folder
// (catalogue_index_dir); empty when the catalogue has no file.
std::filesystem::path ann_graph_file(Database& db, bool whitened);

struct SavedGraph {
  std::unique_ptr<HnswGraph> graph;
  std::vector<int64_t> ids;  // files.id of each entry, in data-id order
};

// The saved graph of `stem` when its tag is whole, names this catalogue, this whitening table and a
// graph file that is exactly the one written; none otherwise (the caller then builds afresh).
std::optional<SavedGraph> load_saved_graph(const std::filesystem::path& stem, const std::string& catalogue_id,
                                           uint64_t whiten_digest, size_t capacity, unsigned threads);
// Writes the graph under a new name, then its tag (each to a temporary name, synced, then renamed),
// so that a tag always names a whole graph; then removes the graph files the tag no longer names.
// Throws on failure (the saved graph before it stays).
void save_graph(const HnswGraph& graph, const std::vector<int64_t>& ids, const std::string& catalogue_id,
                uint64_t whiten_digest, const std::filesystem::path& stem, unsigned threads);
// Removes the saved graph of `stem` (its tag and graph files).
void remove_saved_graph(const std::filesystem::path& stem);

}  // namespace kolvanet
