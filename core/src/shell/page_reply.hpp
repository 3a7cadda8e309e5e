#pragma once

#include "shell/shell_types.hpp"

#include <webkit2/webkit2.h>

namespace cq::shell {

// Answers one script message of the bridge. Lives and dies on the main thread; a call that was
// never answered is rejected when the object goes, so no page promise hangs.
class PageReply {
  public:
    PageReply(JSCContext* ctx, WebKitScriptMessageReply* reply);
    ~PageReply();
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;

    void send(const ShellResult& result);

  private:
    JSCContext* ctx_;
    WebKitScriptMessageReply* reply_;
};

// The JSON text the bridge script reads back: {"ok":true,"value":...} or {"ok":false,...}.
std::string answer_text(const ShellResult& result);

// A thread-safe reply for the page call: may be called (or dropped) on any thread; the answer
// is always delivered on the main thread.
ShellReply make_page_reply(JSCContext* ctx, WebKitScriptMessageReply* reply);

}  // namespace cq::shell
