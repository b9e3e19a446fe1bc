#include "asio_hiredis.h"

#include <hiredis/async.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// What the hooks share with the waits in flight. A wait may complete after
// hiredis freed the context (cleanup hook); `context` is null from then on.
struct Watch {
  Watch(asio::io_context& ioc, int fd) : socket(ioc, fd) {}
  redisAsyncContext* context = nullptr;
  asio::posix::stream_descriptor socket;
  bool wantRead = false;
  bool wantWrite = false;
  bool readArmed = false;
  bool writeArmed = false;
};

// The hooks' privdata: a heap cell holding the shared state.
using Cell = std::shared_ptr<Watch>;

void armRead(const Cell& w);
void armWrite(const Cell& w);

void armRead(const Cell& w) {
  if (w->readArmed || !w->wantRead || !w->context) return;
  w->readArmed = true;
  w->socket.async_wait(asio::posix::stream_descriptor::wait_read, [w](error_code ec) {
    w->readArmed = false;
    if (ec || !w->context || !w->wantRead) return;
    redisAsyncHandleRead(w->context);  // may free the context
    armRead(w);
  });
}

void armWrite(const Cell& w) {
  if (w->writeArmed || !w->wantWrite || !w->context) return;
  w->writeArmed = true;
  w->socket.async_wait(asio::posix::stream_descriptor::wait_write, [w](error_code ec) {
    w->writeArmed = false;
    if (ec || !w->context || !w->wantWrite) return;
    redisAsyncHandleWrite(w->context);  // may free the context
    armWrite(w);
  });
}

// hiredis may call a hook after cleanup, with the data it then holds (null).
Watch* watch(void* privdata) {
  return privdata ? static_cast<Cell*>(privdata)->get() : nullptr;
}

void addRead(void* privdata) {
  if (!watch(privdata)) return;
  Cell& w = *static_cast<Cell*>(privdata);
  w->wantRead = true;
  armRead(w);
}

void delRead(void* privdata) {
  if (Watch* w = watch(privdata)) w->wantRead = false;
}

void addWrite(void* privdata) {
  if (!watch(privdata)) return;
  Cell& w = *static_cast<Cell*>(privdata);
  w->wantWrite = true;
  armWrite(w);
}

void delWrite(void* privdata) {
  if (Watch* w = watch(privdata)) w->wantWrite = false;
}

void cleanup(void* privdata) {
  if (!privdata) return;
  Cell* c = static_cast<Cell*>(privdata);
  Watch& w = **c;
  w.context->ev.data = nullptr;
  w.context = nullptr;
  // The waits in flight end with operation_aborted; the descriptor goes back
  // to hiredis, which closes it.
  error_code ignored;
  w.socket.cancel(ignored);
  w.socket.release();
  delete c;
}

}  // namespace

bool attachToAsio(redisAsyncContext* context, asio::io_context& ioc) {
  if (context->ev.data != nullptr) return false;
  Cell* c = nullptr;
  try {
    c = new Cell(std::make_shared<Watch>(ioc, context->c.fd));
  } catch (const boost::system::system_error&) {
    return false;
  }
  (*c)->context = context;
  context->ev.data = c;
  context->ev.addRead = addRead;
  context->ev.delRead = delRead;
  context->ev.addWrite = addWrite;
  context->ev.delWrite = delWrite;
  context->ev.cleanup = cleanup;
  return true;
}
