// The stand-in engine's server: GET /api/tags, POST /api/embeddings,
// POST /api/generate and POST /api/pull, with the engine's status codes and
// {"error": ...} bodies. Prints "listening on http://HOST:PORT" once bound.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "stand_in_engine/stand_in.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace stand_in;

// Content type of the streamed replies: one JSON object per line, each ended by the newline that
// write_line adds.
constexpr const char* kNdjson = "application/x-ndjson";
// Pause between the progress lines of a streamed pull. Together with pull_rate it sets how many
// bytes each line advances.
constexpr auto kPullLineInterval = std::chrono::milliseconds(20);

// The models the engine has; pulls add to it. Handlers run on the server's
// worker threads, so every access takes `mutex`.
struct ModelStore {
  std::mutex mutex;
  std::vector<std::string> names;  // full names ("name:tag"), guarded by mutex

  // Both has and add normalise the name before locking, so a lookup of "llama" finds an entry
  // added as "llama:latest". add keeps at most one copy of each name.
  bool has(std::string_view name) {
    const auto full = full_model_name(name);
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(names.begin(), names.end(), full) != names.end();
  }
  void add(std::string_view name) {
    const auto full = full_model_name(name);
    std::lock_guard<std::mutex> lock(mutex);
    if (std::find(names.begin(), names.end(), full) == names.end()) names.push_back(full);
  }
  std::vector<std::string> list() {
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy made under the lock, so /api/tags can iterate over it while a pull adds a
    // model.
    return names;
  }
};

bool contains_any(const std::string& text, const std::vector<std::string>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const std::string& n) { return text.find(n) != std::string::npos; });
}

std::string now_text() {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // UTC time as year-month-dayThour:minute:secondZ. The 32-byte buffer is larger than the 20
  // characters this needs.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A stable fake digest per model name.
std::string digest_of(std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char buf[17];
  // Sixteen hex digits of the 64-bit hash plus the terminator fill buf exactly. Repeated four
  // times they give 64 hex digits, the length of a sha256 digest written in hex.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  std::string hex;
  for (int i = 0; i < 4; ++i) hex += buf;
  return hex;
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(Json{{"error", message}}.dump(), "application/json");
}

void reply_json(httplib::Response& res, const Json& body) {
  res.status = 200;
  res.set_content(body.dump(), "application/json");
}

// The request body as a JSON object, or an error reply (false).
bool read_body(const httplib::Request& req, httplib::Response& res, Json& body) {
  // The non-throwing parse (no callback, exceptions off) marks bad JSON as discarded instead of
  // throwing. Arrays and scalars are refused as well.
  body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    reply_error(res, 400, "invalid request body");
    return false;
  }
  return true;
}

// The "model" member (or the older "name"), checked against the store.
bool read_model(const Json& body, httplib::Response& res, ModelStore& store, std::string& model, bool must_exist) {
  auto it = body.find("model");
  // An absent, non-string or empty "model" falls back to "name", so {"model": "", "name": "x"}
  // reads x.
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) it = body.find("name");
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
    reply_error(res, 400, "model is required");
    return false;
  }
  model = it->get<std::string>();
  // Pull passes must_exist as false, since fetching a model the store lacks is what a pull is for.
  if (must_exist && !store.has(model)) {
    reply_error(res, 404, "model \"" + model + "\" not found, try pulling it first");
    return false;
  }
  return true;
}

std::string text_member(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Streaming is the default. Only a literal JSON false turns it off, so a missing member, or
// "stream": "false" given as a string, still streams.
bool stream_requested(const Json& body) {
  auto it = body.find("stream");
  return !(it != body.end() && it->is_boolean() && !it->get<bool>());
}

bool write_line(httplib::DataSink& sink, const Json& line) {
  const std::string text = line.dump() + "\n";
  return sink.write(text.data(), text.size());
}

void install_routes(httplib::Server& server, const Options& options, ModelStore& store) {
  // Runs before every route. Returning Unhandled lets normal routing answer once the delay is
  // over.
  server.set_pre_routing_handler([&options](const httplib::Request& req, httplib::Response&) {
    if (options.latency_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.latency_ms));
    // A stuck engine: the request is read, the connection stays open, and
    // no byte of an answer ever comes (until the process is stopped).
    while (options.hang_posts && req.method == "POST") std::this_thread::sleep_for(std::chrono::seconds(1));
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("Ollama is running", "text/plain; charset=utf-8");
  });

  server.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, Json{{"version", "0.31.1"}});
  });

  server.Get("/api/tags", [&store](const httplib::Request&, httplib::Response& res) {
    Json models = Json::array();
    for (const auto& name : store.list()) {
      // Every entry gets the same size and the current time; only the name and the digest vary.
      models.push_back(Json{{"name", name},
                            {"model", name},
                            {"modified_at", now_text()},
                            {"size", 274302450},
                            {"digest", digest_of(name)}});
    }
    reply_json(res, Json{{"models", models}});
  });

  server.Post("/api/embeddings", [&options, &store](const httplib::Request& req, httplib::Response& res) {
    Json body;
    std::string model;
    if (!read_body(req, res, body) || !read_model(body, res, store, model, true)) return;
    const std::string prompt = text_member(body, "prompt");
    if (contains_any(prompt, options.fail_embed_substrings)) {
      reply_error(res, 500, "failed to generate embedding");
      return;
    }
    Json embedding = Json::array();
    // An empty prompt yields an empty embedding array rather than a zero vector.
    if (!prompt.empty()) {
      for (float x : lexical_embedding(prompt, options.dimensions)) embedding.push_back(x);
    }
    reply_json(res, Json{{"embedding", embedding}});
  });

  server.Post("/api/generate", [&options, &store](const httplib::Request& req, httplib::Response& res) {
    Json body;
    std::string model;
    if (!read_body(req, res, body) || !read_model(body, res, store, model, true)) return;
    const std::string prompt = text_member(body, "prompt");
    if (contains_any(prompt, options.fail_generate_substrings)) {
      reply_error(res, 500, "model runner has unexpectedly stopped");
      return;
    }
    const std::string text = answer(prompt);
    if (!stream_requested(body)) {
      reply_json(res, Json{{"model", model},
                           {"created_at", now_text()},
                           {"response", text},
                           {"done", true},
                           {"done_reason", "stop"}});
      return;
    }
    // Streamed: the answer in word-sized pieces, then the closing object.
    res.set_chunked_content_provider(kNdjson, [model, text](std::size_t, httplib::DataSink& sink) {
      // The provider runs after the handler has returned, so model and text are captured by value.
      // Each piece runs up to the next space after start, so spaces lead the pieces: "Rent is due"
      // streams "Rent", " is", " due". An empty answer sends only the closing object.
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find(' ', start + 1);
        end = end == std::string::npos ? text.size() : end;
        Json piece{{"model", model}, {"created_at", now_text()}, {"response", text.substr(start, end - start)},
                   {"done", false}};
        // A failed write means the client has gone; returning false ends the stream.
        if (!write_line(sink, piece)) return false;
        start = end;
      }
      write_line(sink, Json{{"model", model}, {"created_at", now_text()}, {"response", ""}, {"done", true},
                            {"done_reason", "stop"}});
      sink.done();
      return true;
    });
  });

  server.Post("/api/pull", [&options, &store](const httplib::Request& req, httplib::Response& res) {
    Json body;
    std::string model;
    if (!read_body(req, res, body) || !read_model(body, res, store, model, false)) return;
    // Whether a pull fails is decided by the model name alone, checked against every configured
    // substring.
    const bool fails = contains_any(model, options.fail_pull_substrings);
    if (!stream_requested(body)) {
      if (fails) {
        reply_error(res, 500, "pull model manifest: file does not exist");
        return;
      }
      // A non-streamed pull adds the model at once and sends no progress.
      store.add(model);
      reply_json(res, Json{{"status", "success"}});
      return;
    }
    // options and store are captured by reference; both live in main for as long as the server
    // runs.
    res.set_chunked_content_provider(kNdjson, [&options, &store, model, fails](std::size_t,
                                                                               httplib::DataSink& sink) {
      if (!write_line(sink, Json{{"status", "pulling manifest"}})) return false;
      if (fails) {
        // The engine reports a failed pull as an error line inside a 200 stream.
        write_line(sink, Json{{"error", "pull model manifest: file does not exist"}});
        sink.done();
        return true;
      }
      const std::string digest = digest_of(full_model_name(model));
      const std::uint64_t total = options.pull_size;
      // Bytes per line are pull_rate times 0.02 s. A rate of 1,000,000 gives a step of 20,000, so
      // a pull_size of 100,000 sends five progress lines with four pauses, none after the last. A
      // rate too low to yield a whole byte per line still steps by 1.
      const double per_line = static_cast<double>(options.pull_rate) *
                              std::chrono::duration<double>(kPullLineInterval).count();
      const std::uint64_t step = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(per_line));
      std::uint64_t completed = 0;
      // Because this is a do-while, a pull_size of 0 still sends one progress line, with completed
      // equal to total (0).
      do {
        completed = std::min(total, completed + step);
        Json line{{"status", "pulling " + digest.substr(0, 12)},
                  {"digest", "sha256:" + digest},
                  {"total", total},
                  {"completed", completed}};
        if (!write_line(sink, line)) return false;
        if (completed < total) std::this_thread::sleep_for(kPullLineInterval);
      } while (completed < total);
      for (const char* status : {"verifying sha256 digest", "writing manifest"}) {
        if (!write_line(sink, Json{{"status", status}})) return false;
      }
      // The model is listed only after the whole progress stream has been written, so a client
      // that leaves early leaves the store unchanged.
      store.add(model);
      write_line(sink, Json{{"status", "success"}});
      sink.done();
      return true;
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a closed connection fails with an error that write_line
  // reports, instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Bad options print their message with the usage text and exit with 2; the bind failures below
  // exit with 1.
  const auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc), std::getenv("OLLAMA_HOST"));
  if (!options) {
    std::cerr << options.error();
    return 2;
  }

  ModelStore store;
  // --models seeds the store; add normalises the names and drops duplicates.
  for (const auto& name : options->models) store.add(name);

  httplib::Server server;
  // The engine keeps a client's connection open for as many requests as it
  // sends; the library's default closes it after five.
  server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  // Like the engine's own server, answers are not held back by Nagle's
  // algorithm (on a kept-alive connection that costs a delayed-ACK wait each).
  server.set_tcp_nodelay(true);
  install_routes(server, *options, store);

  int port = options->port;
  if (port == 0) {
    // Port 0 asks the system for a free port. The chosen port is returned (negative on failure)
    // and is what the line below prints.
    port = server.bind_to_any_port(options->host);
    if (port < 0) {
      std::cerr << "stand_in_engine: cannot listen on " << options->host << "\n";
      return 1;
    }
  } else if (!server.bind_to_port(options->host, port)) {
    std::cerr << "stand_in_engine: cannot listen on " << options->host << ":" << port << "\n";
    return 1;
  }
  const bool ipv6 = options->host.find(':') != std::string::npos;
  // std::endl flushes. Stdout to a pipe is buffered, and StandInEngine waits for this line before
  // it goes on.
  std::cout << "listening on http://" << (ipv6 ? "[" + options->host + "]" : options->host) << ":" << port
            << std::endl;
  // listen_after_bind blocks, serving requests until the server stops; its result becomes the exit
  // status.
  return server.listen_after_bind() ? 0 : 1;
}
