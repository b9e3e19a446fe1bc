/*
 * Points a standard descriptor at a temporary file and reads that file back once the descriptor is
 * restored.
 */
#include <unistd.h>

#include <cstdio>

#include "testing/capture.h"

namespace {
int descriptorOf(CapturedOutput::Stream s) {
  return s == CapturedOutput::standardOutput ? STDOUT_FILENO : STDERR_FILENO;
}
}  // namespace

CapturedOutput::CapturedOutput(Stream stream) : stream_(stream), file_(std::tmpfile()) {
  savedFd_ = dup(descriptorOf(stream_));
  dup2(fileno(static_cast<std::FILE*>(file_)), descriptorOf(stream_));
}

CapturedOutput::~CapturedOutput() {
  restore();
  std::fclose(static_cast<std::FILE*>(file_));
}

std::string CapturedOutput::text() {
  restore();
  auto* file = static_cast<std::FILE*>(file_);
  std::string out;
  // The descriptor shares its offset with this FILE, so after capturing it stands at the end of
  // the output.
  std::rewind(file);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
  return out;
}

void CapturedOutput::restore() {
  // text() and the destructor both restore; the second call stops here.
  if (savedFd_ < 0) return;
  dup2(savedFd_, descriptorOf(stream_));
  close(savedFd_);
  savedFd_ = -1;
}
