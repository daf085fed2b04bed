// The main road: a question about a matter, answered from its own passages.
//
// The Db lock is taken for each storage step and released before every wait
// on the engine or a cloud provider.
#include <algorithm>

#include "app/commands.hpp"
#include "app/matter_vectors.hpp"
#include "base/text.hpp"
#include "cloud/claude/claude.hpp"
#include "cloud/google/google.hpp"
#include "cloud/openai/openai.hpp"
#include "db/db.hpp"
#include "rag/engine_client.hpp"
#include "rag/retrieval.hpp"
#include "secrets/secrets.hpp"
#include "settings/settings.hpp"

namespace app::commands {
using base::Json;
using base::Result;

namespace {

constexpr const char* kEngineUnreachable =
    "I can't reach the local AI engine (Ollama). Start Ollama and pull the models, then ask again.";
constexpr const char* kNothingIndexed =
    "This matter has no indexed text yet. Add documents (PDF, DOCX, or TXT) and I'll read them, then ask again.";
// Vectors of two embedding models cannot be ranked against each other.
constexpr const char* kNeedsReindex =
    "Some documents in this matter were indexed with a different embedding model. Re-index the documents marked "
    "\"Needs re-index\", then ask again.";
constexpr const char* kCloudNotSetUp =
    "Cloud assist isn't configured yet. Open Settings and add an API key for your chosen provider (or turn the "
    "toggle off to answer on-device).";

enum class Provider { Claude, Openai, Google };

// What one question needs from the settings, read once under the lock.
struct AskConfig {
  std::string ollama_url, embed_model, gen_model;
  bool cloud_enabled = false;
  std::string cloud_provider;  // as stored; it is the audit destination of a cloud answer
  Provider provider = Provider::Claude;
  std::string provider_model;
  std::optional<std::string> api_key;
  db::EmbeddingInUse embedding;  // the embedding model's vector length as known so far
};

AskConfig read_config(const db::Connection& conn) {
  const auto s = settings::read_settings(conn);
  AskConfig c;
  c.ollama_url = s.ollama_url;
  c.embed_model = s.embed_model;
  c.embedding = db::embedding_in_use(conn, s.embed_model);
  c.gen_model = s.gen_model;
  c.cloud_enabled = s.cloud_enabled;
  c.cloud_provider = s.cloud_provider;
  const char* account = secrets::kClaudeAccount;
  c.provider_model = s.claude_model;
  if (s.cloud_provider == "openai") {
    c.provider = Provider::Openai;
    account = secrets::kOpenaiAccount;
    c.provider_model = s.openai_model;
  } else if (s.cloud_provider == "google") {
    c.provider = Provider::Google;
    account = secrets::kGoogleAccount;
    c.provider_model = s.google_model;
  }
  c.api_key = secrets::get(account);  // absent for no item, an empty item or a refusal
  return c;
}

Result<std::string> cloud_generate(const AskConfig& c, const std::string& prompt) {
  switch (c.provider) {
    case Provider::Openai: return openai::generate(*c.api_key, c.provider_model, prompt);
    case Provider::Google: return google::generate(*c.api_key, c.provider_model, prompt);
    case Provider::Claude: break;
  }
  return claude::generate(*c.api_key, c.provider_model, prompt);
}

// Whether any of the matter's vectors cannot be compared with the
// question's: a chunk vector of another length, or a document indexed with
// another model. The question's vector (none for an empty question) is
// first noted as the length the model makes.
Result<bool> other_vectors_in_matter(Context& ctx, const std::string& matter_id, db::EmbeddingInUse in_use,
                                     const rag::MatterVectors& chunks, const std::optional<std::vector<float>>& vector) {
  auto conn = TRY(lock_db(ctx));
  if (vector) {
    const auto length = static_cast<std::int64_t>(vector->size());
    // Noted again by the next answer.
    base::discard(db::note_embedding_length(*conn, in_use, length));
    in_use.length = length;
    if (std::ranges::any_of(chunks.length, [&](std::size_t n) { return n != vector->size(); })) return true;
  }
  std::vector<db::Document> documents = TRY(db::list_documents(*conn, matter_id));
  return std::ranges::any_of(documents, [&](db::Document& d) {
    db::mark_needs_reindex(d, in_use);
    return d.needs_reindex;
  });
}

// The matter's first passages, in order: what an empty question, which the
// engine embeds as an empty vector, is answered from.
std::vector<const db::ChunkRow*> first_passages(const rag::MatterVectors& chunks) {
  std::vector<const db::ChunkRow*> out;
  for (std::size_t i = 0; i < chunks.rows.size() && out.size() < rag::kRetrievalWidth; ++i) {
    out.push_back(&chunks.rows[i]);
  }
  return out;
}

Json ask_result(const db::Message& user, const db::Message& assistant) {
  Json j = Json::object();
  j["user"] = db::to_json(user);
  j["assistant"] = db::to_json(assistant);
  return j;
}

}  // namespace

Result<Json> ask(Context& ctx, const Args& args) {
  const auto [matter_id, question, use_cloud] = TRY(read_ask_args(args));

  db::Message user;
  AskConfig config;
  {
    auto conn = TRY(lock_db(ctx));
    user = TRY(db::add_message(*conn, matter_id, "user", question, {}));
  }
  {
    auto conn = TRY(lock_db(ctx));
    config = read_config(*conn);
  }

  auto reply = [&](const char* text) -> Result<Json> {
    auto conn = TRY(lock_db(ctx));
    auto assistant = TRY(db::add_message(*conn, matter_id, "assistant", text, {}));
    return ask_result(user, assistant);
  };

  if (!rag::health(config.ollama_url)) return reply(kEngineUnreachable);

  // The matter's vectors stay in memory between questions until its chunks change.
  const auto chunks = TRY(matter_vectors(ctx.state, matter_id));
  if (chunks->rows.empty()) return reply(kNothingIndexed);

  std::optional<std::vector<float>> vector;
  if (!question.empty()) vector = TRY(rag::embed(config.ollama_url, config.embed_model, question));
  if (TRY(other_vectors_in_matter(ctx, matter_id, config.embedding, *chunks, vector))) return reply(kNeedsReindex);
  const std::vector<const db::ChunkRow*> chosen = vector ? rag::rank_chunks(*vector, *chunks) : first_passages(*chunks);
  const std::string prompt = rag::build_prompt(question, rag::make_passages(chosen));

  std::string answer;
  std::string destination = rag::engine_destination(config.ollama_url);
  std::string model = config.gen_model;
  if (!use_cloud) {
    answer = std::string(base::trim(TRY(rag::generate(config.ollama_url, config.gen_model, prompt))));
  } else {
    // Both the setting and a stored key are needed before anything leaves the machine.
    if (!config.cloud_enabled || !config.api_key || config.api_key->empty()) return reply(kCloudNotSetUp);
    answer = TRY(cloud_generate(config, prompt));
    destination = config.cloud_provider;
    model = config.provider_model;
  }

  auto conn = TRY(lock_db(ctx));
  auto assistant = TRY(db::add_message(*conn, matter_id, "assistant", answer, rag::make_citations(chosen)));
  // An audit entry that cannot be written never fails its command.
  base::discard(db::add_audit(*conn, matter_id, "question_answered", destination, model, rag::clip_snippet(question)));
  return ask_result(user, assistant);
}

Result<AskArgs> read_ask_args(const Args& args) {
  AskArgs out;
  out.matter_id = TRY(args.text("matterId"));
  out.question = TRY(args.text("question"));
  out.use_cloud = TRY(args.boolean("useCloud"));
  return out;
}

}  // namespace app::commands
