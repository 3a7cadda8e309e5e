/*
 * Wraps a WebKit script-message reply so each bridge call gets one JSON answer. PageReply holds
 * references to the JavaScript context and the reply, answers once through send, and rejects from
 * its destructor if no answer was sent; answer_text builds the text. CrossThreadReply, returned by
 * make_page_reply, hands the PageReply to post_to_main both when called and when dropped.
 */
#include "shell/page_reply.hpp"

#include "shell/main_thread.hpp"

#include <memory>
#include <optional>

namespace cq::shell {

PageReply::PageReply(JSCContext* ctx, WebKitScriptMessageReply* reply)
    : ctx_(JSC_CONTEXT(g_object_ref(ctx))), reply_(webkit_script_message_reply_ref(reply)) {}

// A reply still held here was never sent, so the page gets a rejection instead of waiting.
PageReply::~PageReply() {
    if (reply_ != nullptr) {
        send(std::unexpected(std::string("el comando terminó sin respuesta")));
    }
    g_object_unref(ctx_);
}

void PageReply::send(const ShellResult& result) {
    if (reply_ == nullptr) {
        return;
    }
    const std::string text = answer_text(result);
    JSCValue* value = jsc_value_new_string(ctx_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    // The reply is released and cleared, so a second send and the destructor do nothing more.
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
}

std::string answer_text(const ShellResult& result) {
    Json answer = Json::object();
    if (result) {
        answer["ok"] = true;
        answer["value"] = *result;
    } else {
        answer["ok"] = false;
        answer["error"] = result.error();
    }
    // Invalid UTF-8 from a peer must not make the answer itself fail.
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Owns the PageReply from any thread; hands it back to the main thread to answer or destroy.
class CrossThreadReply {
  public:
    explicit CrossThreadReply(std::unique_ptr<PageReply> r) : reply_(std::move(r)) {}
    CrossThreadReply(CrossThreadReply&&) = default;
    CrossThreadReply& operator=(CrossThreadReply&&) = default;
    ~CrossThreadReply() {
        if (reply_) {
            // Dropping an unanswered reply still moves the PageReply into a posted task;
            // destroying that task runs ~PageReply there, which sends the rejection.
            post_to_main([r = std::move(reply_)] {});
        }
    }
    void operator()(ShellResult result) {
        if (!reply_) {
            return;
        }
        // After the move reply_ is empty, so a second call on this object is ignored.
        post_to_main([r = std::move(reply_), result = std::move(result)] { r->send(result); });
    }

  private:
    std::unique_ptr<PageReply> reply_;
};

}  // namespace

ShellReply make_page_reply(JSCContext* ctx, WebKitScriptMessageReply* reply) {
    return CrossThreadReply(std::make_unique<PageReply>(ctx, reply));
}

}  // namespace cq::shell
