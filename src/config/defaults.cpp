// Key defaults that are not plain numbers or booleans, and the one section
// default that differs from its key defaults.

#include "config/config.h"

namespace quorvel {

std::string default_bind() {
  return "127.0.0.1:8080";
}
std::string default_model() {
  return "qwen2-vl-7b-instruct-q4_k_m";
}
std::string default_cache_dir() {
  return ".cache/quorvel";
}
std::string default_log_level() {
  return "info";
}
std::string default_log_format() {
  return "pretty";
}
std::string default_ocr_engine() {
  return "tesseract";
}
std::string default_llm_endpoint() {
  return "http://localhost:8081/v1/chat/completions";
}
std::string default_upstream_url() {
  return "https://api.openai.com/v1";
}

std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}

std::vector<std::string> default_allowed_extensions() {
  return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}

std::vector<std::string> default_fast_local_intents() {
  return {"SHELL", "META"};
}

std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}

// A file without the section still asks before "rm"; a file that has the
// section but omits the key asks before nothing.
ToolExecutionConfig ToolExecutionConfig::section_default() {
  ToolExecutionConfig section;
  section.require_confirmation_for = {"rm"};
  return section;
}

}  // namespace quorvel
