#pragma once
// The text encoder: a search text becomes an embedding in the pictures' space. The query is put into
// three Chinese caption templates and also taken as it is; each of the four texts is tokenized, run
// through the text model and normalised, and the normalised mean of the four is the answer.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "ai/onnx_runtime.h"
#include "ai/tokenizer.h"

namespace kolvanet {

class AiEngine;

// The four texts of a query, in order: "一张{}的照片", "{}的照片", "这是{}", the query itself.
std::array<std::string, 4> query_texts(std::string_view query);

// Runs the text session of the engine with "input_ids" and "attention_mask" bound by name and answers
// the normalised first output. Throws AiError: "AI 引擎未加载", "inference error: {}", "no output from
// model", "tensor extract error: {}".
std::vector<float> run_text_encoder(const AiEngine& engine, const onnx::Value& ids, const onnx::Value& mask);

// The query's embedding: 512 floats, normalised. The tokenizer comes from `slot` (the process's one
// in production). Throws AiError: "分词器未加载" (checked before the engine), the texts of
// run_text_encoder, "tensor create error: {}", "mask create error: {}", and "text model output has N
// values, expected 512" when the model gives fewer.
std::vector<float> embed_text_query(const AiEngine& engine, const TokenizerSlot& slot, std::string_view query);

}  // namespace kolvanet
