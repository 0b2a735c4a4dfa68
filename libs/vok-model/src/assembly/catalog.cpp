// The catalog: the concurrent probes, the fixed entries, the account entries and the
// retired-model filter.
#include "vok_model/catalog/catalog.hpp"

#include <algorithm>
#include <functional>
#include <latch>
#include <mutex>

#include "vok_model/accounts/model_account.hpp"
#include "vok_model/catalog/failures.hpp"
#include "vok_model/catalog/ollama_models.hpp"
#include "vok_model/catalog/retired_models.hpp"
#include "vok_model/catalog/subscription.hpp"
#include "vok_model/cli/program.hpp"
#include "vok_model/cli/status.hpp"
#include "vok_model/endpoints/probe.hpp"
#include "vok_model/keys/api_key.hpp"
#include "vok_model/opencode_go/model_list.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/spare_threads.hpp"

namespace vok_model::catalog {

namespace {

using Job = std::move_only_function<void()>;

// The one model each vendor key's entry offers.
constexpr std::string_view kAnthropicKeyModel = "claude-sonnet-5-5";
constexpr std::string_view kOpenAiKeyModel = "gpt-5";

vok_os::sync::SpareThreads& probes() {
  static vok_os::sync::SpareThreads& threads = vok_os::sync::SpareThreads::kept("model-catalog");
  return threads;
}

// Runs every job at once (the first on the calling thread) and returns when all are done.
void run_together(std::vector<Job>& jobs) {
  if (jobs.empty()) return;
  std::latch done(static_cast<std::ptrdiff_t>(jobs.size() - 1));
  for (std::size_t i = 1; i < jobs.size(); ++i)
    probes().start([&done, job = std::move(jobs[i])]() mutable {
      job();
      done.count_down();
    });
  jobs[0]();
  done.wait();
}

Backend fixed(std::string provider, std::string label, BackendKind kind) {
  Backend b;
  b.provider = std::move(provider);
  b.label = std::move(label);
  b.kind = kind;
  return b;
}

// A vendor key's entry: ready when the key variable finds a key, asking nothing of the
// vendor, with its one fixed model.
Backend key_entry(std::string provider, std::string label, std::string_view variable,
                  std::string_view model) {
  Backend b = fixed(std::move(provider), std::move(label), BackendKind::Api);
  b.models = {std::string(model)};
  b.ready = keys::has_api_key(variable);
  b.detail = b.ready ? "key set" : "no key";
  return b;
}

Backend ollama_entry(const ModelList& probed) {
  Backend b = fixed("ollama", "Ollama", BackendKind::Local);
  if (!probed) {
    b.detail = probed.error().message();
    b.fix = "ollama serve";
  } else if (probed->empty()) {
    b.detail = "running, no models pulled";
    b.fix = "ollama pull qwen3:4b-instruct";
  } else {
    b.ready = true;
    b.detail = "running";
    b.models = *probed;
  }
  return b;
}

// The OpenCode Go entry (`listed` is null without a key).
Backend opencode_entry(const ModelList* listed) {
  Backend b = fixed("opencode-go", "OpenCode Go", BackendKind::Api);
  if (!listed) {
    b.detail = "No key";
  } else if (!*listed) {
    b.detail = listed->error().message();
  } else if ((*listed)->empty()) {
    b.detail = "No supported models";
  } else {
    b.ready = true;
    b.models = **listed;
    b.detail = keys::env("OPENCODE_GO_API_KEY") ? "Environment key set" : "Key saved";
  }
  return b;
}

// One account's entry from its base entry (a copy of the first fixed or endpoint entry of
// its provider).
Backend account_entry(const accounts::ModelAccount& account, Backend entry) {
  if (auto program = cli::cli_of(account.provider)) {
    const cli::CliStatus status = cli::status_for(*program, account);
    std::optional<std::vector<ModelOption>> options;
    if (cli::program_of(*program).facts().lists_models && status.signed_in)
      options = cli::codex_models_for(account);
    entry = subscription(status, std::move(options));
  } else {
    entry.ready = account.state == accounts::AccountState::Active;
    entry.detail = "key saved";
    entry.fix.reset();
    entry.step.reset();
    if (auto endpoint = endpoints::endpoint(account.provider)) {
      if (auto k = accounts::key(account); !k) {
        entry.ready = false;
        entry.detail = k.error().message();
      } else {
        endpoints::Endpoint copy = *endpoint;
        copy.key = std::move(*k);
        // One cache entry per account and revision.
        copy.name = account.id + ":" + std::to_string(account.revision);
        entry = endpoints::backend(copy);
      }
    }
  }
  entry.provider = account.id;
  entry.label = account.name;
  if (account.state == accounts::AccountState::Reconnecting) {
    entry.ready = false;
    entry.detail = "Reconnect required";
  } else if (account.state == accounts::AccountState::Removing) {
    entry.ready = false;
    entry.detail = "Removing account";
  }
  return entry;
}

void append_accounts(std::vector<Backend>& out) {
  auto listed = accounts::list();
  if (!listed) {
    vok_os::log::warn("vok_model::catalog", "model accounts could not be listed",
                      {{"error", listed.error().message()}});
    return;
  }
  struct Task {
    const accounts::ModelAccount* account;
    Backend base;
  };
  std::vector<Task> tasks;
  const std::size_t fixed_count = out.size();
  for (const auto& a : *listed)
    for (std::size_t i = 0; i < fixed_count; ++i)
      if (out[i].provider == a.provider) {
        tasks.push_back({&a, out[i]});
        break;
      }
  std::mutex mutex;
  std::size_t next = 0;
  std::vector<Job> workers;
  for (std::size_t w = 0; w < std::min<std::size_t>(4, tasks.size()); ++w)
    workers.emplace_back([&] {
      while (true) {
        Task* task = nullptr;
        {
          std::lock_guard lock(mutex);
          if (next == tasks.size()) return;
          task = &tasks[next++];
        }
        Backend entry = account_entry(*task->account, std::move(task->base));
        std::lock_guard lock(mutex);
        out.push_back(std::move(entry));
      }
    });
  run_together(workers);
}

}  // namespace

// Each probed model list becomes its entry inside its job, read where the probe returned it:
// the list is never moved out of that result. GCC 12 at -O2 miscompiles that move
// (`optional = list()` of a failed list) when the error's std::string move is not inlined (as
// in a large unity batch): code hoisting takes a read of the result's vector arm at the
// string's offset as unchanged by that call (whose mod/ref summary stores only through
// char*), so the result's destructor frees the text the copy now owns. -fno-code-hoisting or
// -fno-ipa-modref also avoids it.
std::vector<Backend> catalog() {
  const std::vector<endpoints::Endpoint> named = endpoints::endpoints();
  std::optional<cli::CliStatus> claude, codex;
  std::optional<std::vector<ModelOption>> codex_options;
  Backend ollama;
  Backend opencode = opencode_entry(nullptr);
  std::vector<Backend> endpoint_entries(named.size());

  std::vector<Job> jobs;
  jobs.emplace_back([&] { ollama = ollama_entry(ollama_models()); });
  jobs.emplace_back([&] { claude = cli::status(cli::Cli::Claude); });
  jobs.emplace_back([&] { codex = cli::status(cli::Cli::Codex); });
  jobs.emplace_back([&] { codex_options = cli::codex_models(); });
  for (std::size_t i = 0; i < named.size(); ++i)
    jobs.emplace_back([&, i] { endpoint_entries[i] = endpoints::backend(named[i]); });
  run_together(jobs);
  // Asked alone once the others have answered; no key, no request.
  if (keys::has_api_key("OPENCODE_GO_API_KEY")) {
    const ModelList listed = opencode_go::listed_models();
    opencode = opencode_entry(&listed);
  }

  std::vector<Backend> out;
  out.push_back(subscription(*claude, std::nullopt));
  out.push_back(subscription(*codex, std::move(codex_options)));
  out.push_back(std::move(ollama));
  out.push_back(key_entry("anthropic", "Anthropic API", "ANTHROPIC_API_KEY", kAnthropicKeyModel));
  out.push_back(key_entry("openai", "OpenAI API", "OPENAI_API_KEY", kOpenAiKeyModel));
  out.push_back(std::move(opencode));
  for (auto& e : endpoint_entries) out.push_back(std::move(e));
  append_accounts(out);
  without_retired(out);
  for (auto& b : out) b.last_failure = last_failure(b.provider);
  return out;
}

}  // namespace vok_model::catalog
