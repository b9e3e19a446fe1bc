// Drives a hiredis asynchronous context from an Asio io_context: hiredis says
// when it wants to read or write its socket (the ev hooks), and this adapter
// waits for that on the socket and calls redisAsyncHandleRead/Write.
#pragma once

#include <boost/asio/io_context.hpp>

struct redisAsyncContext;

// Hooks `context` (just made by redisAsyncConnect, with no event library
// attached yet) to `ioc`. Attach before redisAsyncSetConnectCallback, which
// asks for the first write event. The socket stays hiredis's: it is closed
// by hiredis when the context is freed. Returns false when `context` already
// has an event library or the socket cannot be watched.
bool attachToAsio(redisAsyncContext* context, boost::asio::io_context& ioc);
