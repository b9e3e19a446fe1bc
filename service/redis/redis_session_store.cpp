/*
 * Keeps pairing sessions between a presenter and a phone in Redis, so that several server
 * instances can work on the same one. An operation runs as one Lua script, which Redis executes
 * without interleaving others, so a check and the write resting on it stay together. Replies are
 * mapped to typed results for the callback; the other side hears of a change as an event on its
 * instance's channel. A presenter joins before it opens, and a phone's hello yields the epoch its
 * later calls must pass. The heartbeat has to keep running, or other instances end the sessions
 * held here.
 */
#include "redis_session_store.h"

#include <openssl/evp.h>

#include <array>

namespace {

// Shared by the scripts: the session's end, keeping the session alive while
// it has a presenter, and a sliding-window limit on Redis's own clock.
constexpr std::string_view kPrelude = R"lua(
local function nowUs()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000000 + tonumber(t[2])
end
local function allow(key, limit, windowMs)
  local now = nowUs()
  redis.call('ZREMRANGEBYSCORE', key, '-inf', now - windowMs * 1000)
  local count = redis.call('ZCARD', key)
  if count >= limit then return false end
  redis.call('ZADD', key, now, now .. ':' .. count)
  redis.call('PEXPIRE', key, windowMs)
  return true
end
local function tell(instance, event)
  if instance and instance ~= '' then
    redis.call('PUBLISH', 'clicker:i:' .. instance, cjson.encode(event))
  end
end
-- The session no longer counts among the waiting ones of its address.
local function stopWaiting(s, sid)
  local waiting = redis.call('HGET', s, 'wkey')
  if waiting and waiting ~= '' then
    redis.call('ZREM', waiting, sid)
    redis.call('HSET', s, 'wkey', '')
  end
end
local function endSession(s, sid, reason, keptMs)
  stopWaiting(s, sid)
  local phone = redis.call('HGET', s, 'phone')
  local epoch = tonumber(redis.call('HGET', s, 'epoch') or '0')
  local holder = redis.call('HGET', s, 'presenter')
  if holder and holder ~= '' then redis.call('SREM', 'clicker:o:' .. holder, sid) end
  local cand = redis.call('HGET', s, 'cand')
  redis.call('HSET', s, 'state', 'ended', 'reason', reason, 'presenter', '', 'popen', '0', 'cand', '')
  redis.call('PEXPIRE', s, keptMs)
  tell(phone, {t = 'ended', s = sid, e = epoch, reason = reason})
  if cand and cand ~= '' and cand ~= phone then tell(cand, {t = 'ended', s = sid, e = 0, reason = reason}) end
end
local function nowMs() return math.floor(nowUs() / 1000) end
-- Takeover: the phone asking (cand, its instance; cno, its request's
-- number; cfresh, the hash of the secret it gets) becomes the claiming
-- phone; the one before is told it was taken over.
local function grant(s, sid)
  local cand, cno = redis.call('HGET', s, 'cand'), tonumber(redis.call('HGET', s, 'cno'))
  local before, beforeEpoch = redis.call('HGET', s, 'phone'), tonumber(redis.call('HGET', s, 'epoch') or '0')
  local epoch = redis.call('HINCRBY', s, 'epoch', 1)
  redis.call('HSET', s, 'claim', redis.call('HGET', s, 'cfresh'), 'phone', cand, 'cand', '',
             'cfresh', '', 'seen', string.format('%d', nowMs()))
  if before and before ~= '' then tell(before, {t = 'taken-over', s = sid, e = beforeEpoch}) end
  local popen = tonumber(redis.call('HGET', s, 'popen'))
  tell(cand, {t = 'granted', s = sid, c = cno, e = epoch, p = popen})
  return {'granted', epoch, popen}
end
-- Where the takeover stands: granted once the claiming phone has been away
-- (`seen`: when it was last heard of) for graceMs, else how long is left
-- and whether it is connected (and so asked). `now` is the script's one
-- reading of the time: TIME moves on while a script runs.
local function takeoverState(s, sid, graceMs, now)
  local away = now - tonumber(redis.call('HGET', s, 'seen') or '0')
  if away >= graceMs then return grant(s, sid) end
  local asked = 0
  if redis.call('HGET', s, 'phone') ~= '' then asked = 1 end
  return {'waiting', tonumber(redis.call('HGET', s, 'cno')), graceMs - away, asked}
end
-- Whether `instance` may still hold its presenters: it beat within staleMs;
-- or Redis itself was away so lately that no instance has had the time to
-- beat again (nothing beat since, or a gap began the grace); or it beat
-- less than deadMs ago and Redis still holds its bus subscription, as for
-- an instance cut off from Redis (a process that died has its connections
-- closed by its system, and its subscription with them). One found silent
-- yet subscribed is cut off, not dead, for the rest of that silence
-- (clicker:cut holds its last beat then): Redis may learn that its old
-- connections broke long after they did, once the network heals and
-- before the instance has connected again, or when its own system gives
-- up on them.
local function alive(instance, staleMs, deadMs)
  local last = redis.call('GET', 'clicker:beat')
  if not last then return true end
  local now = nowMs()
  if now - tonumber(last) > staleMs / 2 then return true end
  local grace = tonumber(redis.call('GET', 'clicker:grace') or '0')
  if now - grace < staleMs then return true end
  local score = redis.call('ZSCORE', 'clicker:h', instance) or '0'
  local beat = tonumber(score)
  if now - beat < staleMs then return true end
  if now - beat >= deadMs then return false end
  if redis.call('PUBSUB', 'NUMSUB', 'clicker:i:' .. instance)[2] > 0 then
    redis.call('HSET', 'clicker:cut', instance, score)
    redis.call('PEXPIRE', 'clicker:cut', deadMs)
    return true
  end
  return redis.call('HGET', 'clicker:cut', instance) == score
end
)lua";

// KEYS rate, session, waiting; ARGV limit, windowMs, waitMs, waitingLimit, sid
constexpr std::string_view kOpen = R"lua(
if not allow(KEYS[1], tonumber(ARGV[1]), tonumber(ARGV[2])) then return 0 end
local now = math.floor(nowUs() / 1000)
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now)
if redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[4]) then return 2 end
local deadline = now + tonumber(ARGV[3])
redis.call('HSET', KEYS[2], 'state', 'waiting', 'deadline', string.format('%d', deadline),
           'presenter', '', 'popen', '0', 'claim', '', 'phone', '', 'epoch', 0, 'wkey', KEYS[3])
redis.call('PEXPIRE', KEYS[2], ARGV[3])
redis.call('ZADD', KEYS[3], deadline, ARGV[5])
redis.call('PEXPIRE', KEYS[3], ARGV[3])
return 1
)lua";

// KEYS session
constexpr std::string_view kLive = R"lua(
local state = redis.call('HGET', KEYS[1], 'state')
if state and state ~= 'ended' then return 1 end
return 0
)lua";

// KEYS session; ARGV instance, sid, keptMs, staleMs, deadMs. A session
// whose presenter's place is held lives as long as the instance holding it
// (in its set clicker:o:INSTANCE), with no expiry of its own.
constexpr std::string_view kJoin = R"lua(
local state = redis.call('HGET', KEYS[1], 'state')
if not state or state == 'ended' then return 'bad' end
local holder = redis.call('HGET', KEYS[1], 'presenter')
-- This instance's own earlier join, whose answer was lost: nobody has opened it.
if holder == ARGV[1] and redis.call('HGET', KEYS[1], 'popen') ~= '1' then
  redis.call('SADD', 'clicker:o:' .. ARGV[1], ARGV[2])
  redis.call('PERSIST', KEYS[1])
  return 'joined'
end
if holder ~= '' then
  if alive(holder, tonumber(ARGV[4]), tonumber(ARGV[5])) then return 'taken' end
  endSession(KEYS[1], ARGV[2], 'presenter-gone', tonumber(ARGV[3]))
  return 'bad'
end
redis.call('HSET', KEYS[1], 'presenter', ARGV[1], 'popen', '0')
redis.call('SADD', 'clicker:o:' .. ARGV[1], ARGV[2])
redis.call('PERSIST', KEYS[1])
return 'joined'
)lua";

// KEYS session; ARGV instance, sid
constexpr std::string_view kOpened = R"lua(
if redis.call('HGET', KEYS[1], 'presenter') ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'popen', '1', 'state', 'paired', 'silent', '0')
stopWaiting(KEYS[1], ARGV[2])
local epoch = tonumber(redis.call('HGET', KEYS[1], 'epoch') or '0')
tell(redis.call('HGET', KEYS[1], 'phone'), {t = 'presenter', s = ARGV[2], e = epoch})
return 1
)lua";

// KEYS session; ARGV instance, sid, answering (1 or 0)
constexpr std::string_view kAnswering = R"lua(
if redis.call('HGET', KEYS[1], 'presenter') ~= ARGV[1] then return 0 end
-- Kept for the welcome of a phone that comes meanwhile.
local silent = '1'
if ARGV[3] == '1' then silent = '0' end
redis.call('HSET', KEYS[1], 'silent', silent)
local epoch = tonumber(redis.call('HGET', KEYS[1], 'epoch') or '0')
tell(redis.call('HGET', KEYS[1], 'phone'), {t = 'answering', s = ARGV[2], e = epoch, a = ARGV[3] == '1'})
return 1
)lua";

// KEYS session; ARGV instance, sid, keptMs
constexpr std::string_view kLeft = R"lua(
if redis.call('HGET', KEYS[1], 'presenter') ~= ARGV[1] then return 0 end
if redis.call('HGET', KEYS[1], 'popen') == '1' then
  endSession(KEYS[1], ARGV[2], 'presenter-gone', tonumber(ARGV[3]))
  return 1
end
redis.call('SREM', 'clicker:o:' .. ARGV[1], ARGV[2])
redis.call('HSET', KEYS[1], 'presenter', '')
local left = tonumber(redis.call('HGET', KEYS[1], 'deadline')) - nowMs()
if left <= 0 then
  endSession(KEYS[1], ARGV[2], 'expired', tonumber(ARGV[3]))
else
  redis.call('PEXPIRE', KEYS[1], left)
end
return 1
)lua";

// ARGV instance, staleMs, deadMs, keptMs. The instance's heartbeat, and
// the end of the sessions of the instances that are no longer alive. A gap
// of half staleMs in the beats of every instance (each beats at least three
// times in staleMs) means Redis itself was away (stopped, restarted, failed
// over): from then on every instance gets staleMs to beat again before any
// is taken for dead.
constexpr std::string_view kBeat = R"lua(
local now = nowMs()
local stale, dead = tonumber(ARGV[2]), tonumber(ARGV[3])
local last = redis.call('GET', 'clicker:beat')
if not last or now - tonumber(last) > stale / 2 then redis.call('SET', 'clicker:grace', now) end
redis.call('SET', 'clicker:beat', now)
redis.call('ZADD', 'clicker:h', now, ARGV[1])
redis.call('HDEL', 'clicker:cut', ARGV[1])
local ended = 0
for _, other in ipairs(redis.call('ZRANGEBYSCORE', 'clicker:h', '-inf', now - stale)) do
  if not alive(other, stale, dead) then
    for _, sid in ipairs(redis.call('SMEMBERS', 'clicker:o:' .. other)) do
      local s = 'clicker:s:' .. sid
      local state = redis.call('HGET', s, 'state')
      if redis.call('HGET', s, 'presenter') == other and state and state ~= 'ended' then
        endSession(s, sid, 'presenter-gone', tonumber(ARGV[4]))
        ended = ended + 1
      end
    end
    redis.call('DEL', 'clicker:o:' .. other)
    redis.call('ZREM', 'clicker:h', other)
    redis.call('HDEL', 'clicker:cut', other)
  end
end
return ended
)lua";

// KEYS session; ARGV instance, sid, popen (1 or 0), waitMs. The presenter's
// part of a session written back by its instance after Redis came back:
// made again if Redis forgot the session, kept if it still has it. False
// when the session ended or another instance holds its place.
constexpr std::string_view kRestorePresenter = R"lua(
local state = redis.call('HGET', KEYS[1], 'state')
if state == 'ended' then return 0 end
if not state then
  redis.call('HSET', KEYS[1], 'state', ARGV[3] == '1' and 'paired' or 'waiting',
             'deadline', string.format('%d', nowMs() + tonumber(ARGV[4])), 'presenter', ARGV[1],
             'popen', ARGV[3], 'claim', '', 'phone', '', 'epoch', 0, 'wkey', '')
else
  local holder = redis.call('HGET', KEYS[1], 'presenter')
  if holder ~= '' and holder ~= ARGV[1] then return 0 end
  redis.call('HSET', KEYS[1], 'presenter', ARGV[1])
  if ARGV[3] == '1' then
    redis.call('HSET', KEYS[1], 'popen', '1', 'state', 'paired')
    stopWaiting(KEYS[1], ARGV[2])
  end
end
redis.call('SADD', 'clicker:o:' .. ARGV[1], ARGV[2])
redis.call('PERSIST', KEYS[1])
return 1
)lua";

// KEYS session; ARGV instance, epoch, claim hash, waitMs. The phone's part
// written back by its instance: its claim and connection, when Redis forgot
// them; answered as a check is.
constexpr std::string_view kRestorePhone = R"lua(
local state = redis.call('HGET', KEYS[1], 'state')
if state == 'ended' then return {'ended', redis.call('HGET', KEYS[1], 'reason')} end
if not state then
  redis.call('HSET', KEYS[1], 'state', 'waiting',
             'deadline', string.format('%d', nowMs() + tonumber(ARGV[4])), 'presenter', '',
             'popen', '0', 'claim', ARGV[3], 'phone', ARGV[1], 'epoch', ARGV[2], 'wkey', '')
  redis.call('PEXPIRE', KEYS[1], ARGV[4])
  return {'live', 0}
end
local popen = tonumber(redis.call('HGET', KEYS[1], 'popen'))
local claim = redis.call('HGET', KEYS[1], 'claim')
if claim == '' then
  redis.call('HSET', KEYS[1], 'claim', ARGV[3], 'phone', ARGV[1], 'epoch', ARGV[2])
  return {'live', popen}
end
if claim ~= ARGV[3] then return {'replaced'} end
local phone = redis.call('HGET', KEYS[1], 'phone')
if phone == '' then
  redis.call('HSET', KEYS[1], 'phone', ARGV[1], 'epoch', ARGV[2])
  return {'live', popen}
end
if phone ~= ARGV[1] or redis.call('HGET', KEYS[1], 'epoch') ~= ARGV[2] then return {'replaced'} end
return {'live', popen}
)lua";

// KEYS session; ARGV instance, sid, presented claim hash or '', fresh claim hash
constexpr std::string_view kHello = R"lua(
local state = redis.call('HGET', KEYS[1], 'state')
if not state then return {'ended', 'expired'} end
if state == 'ended' then return {'ended', redis.call('HGET', KEYS[1], 'reason')} end
local popen = tonumber(redis.call('HGET', KEYS[1], 'popen'))
local claim = redis.call('HGET', KEYS[1], 'claim')
local nowN = nowMs()
local now = string.format('%d', nowN)
local silent = 0
if popen == 1 and redis.call('HGET', KEYS[1], 'silent') == '1' then silent = 1 end
local asking = redis.call('HGET', KEYS[1], 'cand')
local pending = 0
if asking and asking ~= '' then pending = 1 end
if claim == '' then
  redis.call('HSET', KEYS[1], 'claim', ARGV[4], 'phone', ARGV[1], 'seen', now)
  return {'claimed', redis.call('HINCRBY', KEYS[1], 'epoch', 1), popen, pending, silent}
end
-- The same hello again, its first answer lost: the fresh secret is this
-- connection's own, so the claim made with it is this phone's.
if claim == ARGV[4] then
  redis.call('HSET', KEYS[1], 'phone', ARGV[1], 'seen', now)
  return {'claimed', redis.call('HINCRBY', KEYS[1], 'epoch', 1), popen, pending, silent}
end
if ARGV[3] == '' or ARGV[3] ~= claim then
  if ARGV[5] ~= '1' then return {'refused'} end
  -- A takeover asked; the same request again (its answer lost) stands as it is.
  if asking ~= ARGV[1] or redis.call('HGET', KEYS[1], 'cfresh') ~= ARGV[4] then
    -- One request at a time: the newer one stands.
    if pending == 1 then
      tell(asking, {t = 'outbid', s = ARGV[2], c = tonumber(redis.call('HGET', KEYS[1], 'cno'))})
    end
    redis.call('HINCRBY', KEYS[1], 'cno', 1)
    redis.call('HSET', KEYS[1], 'cand', ARGV[1], 'cfresh', ARGV[4])
    local phone = redis.call('HGET', KEYS[1], 'phone')
    if phone ~= '' then
      -- Heard of now; its instance says how long it has really been away.
      redis.call('HSET', KEYS[1], 'seen', now)
      tell(phone, {t = 'takeover-request', s = ARGV[2], e = tonumber(redis.call('HGET', KEYS[1], 'epoch'))})
    end
  end
  return takeoverState(KEYS[1], ARGV[2], tonumber(ARGV[6]), nowN)
end
local before = redis.call('HGET', KEYS[1], 'phone')
local beforeEpoch = tonumber(redis.call('HGET', KEYS[1], 'epoch'))
redis.call('HSET', KEYS[1], 'phone', ARGV[1], 'seen', now)
local epoch = redis.call('HINCRBY', KEYS[1], 'epoch', 1)
if before ~= ARGV[1] then tell(before, {t = 'replaced', s = ARGV[2], e = beforeEpoch}) end
return {'returned', epoch, popen, pending, silent}
)lua";

// KEYS session; ARGV instance, epoch, awayMs, graceMs, sid. The instance of
// the claiming phone says how long it has been away while another asks to
// take over: the takeover is granted once that reaches the grace.
constexpr std::string_view kTakeoverSeen = R"lua(
if redis.call('HGET', KEYS[1], 'phone') ~= ARGV[1] or
   redis.call('HGET', KEYS[1], 'epoch') ~= ARGV[2] then return 0 end
local cand = redis.call('HGET', KEYS[1], 'cand')
if not cand or cand == '' then return 0 end
local away, grace = tonumber(ARGV[3]), tonumber(ARGV[4])
redis.call('HSET', KEYS[1], 'seen', string.format('%d', nowMs() - away))
if away >= grace then
  grant(KEYS[1], ARGV[5])
  return 2
end
return 1
)lua";

// KEYS session; ARGV instance, request number, graceMs, sid. For the
// instance of the phone asking to take over: where its request stands.
constexpr std::string_view kTakeoverCheck = R"lua(
local state = redis.call('HGET', KEYS[1], 'state')
if not state then return {'ended', 'expired'} end
if state == 'ended' then return {'ended', redis.call('HGET', KEYS[1], 'reason')} end
if redis.call('HGET', KEYS[1], 'cand') ~= ARGV[1] or redis.call('HGET', KEYS[1], 'cno') ~= ARGV[2] then
  return {'gone'}
end
return takeoverState(KEYS[1], ARGV[4], tonumber(ARGV[3]), nowMs())
)lua";

// KEYS session; ARGV instance, epoch, allow, sid. The claiming phone's answer.
constexpr std::string_view kTakeoverAnswer = R"lua(
if redis.call('HGET', KEYS[1], 'phone') ~= ARGV[1] or
   redis.call('HGET', KEYS[1], 'epoch') ~= ARGV[2] then return 0 end
local cand = redis.call('HGET', KEYS[1], 'cand')
if not cand or cand == '' then return 0 end
if ARGV[3] == '1' then
  grant(KEYS[1], ARGV[4])
  return 2
end
tell(cand, {t = 'denied', s = ARGV[4], c = tonumber(redis.call('HGET', KEYS[1], 'cno'))})
redis.call('HSET', KEYS[1], 'cand', '', 'cfresh', '')
return 1
)lua";

// KEYS session; ARGV instance, request number, sid. The asking phone went.
constexpr std::string_view kTakeoverWithdraw = R"lua(
if redis.call('HGET', KEYS[1], 'cand') ~= ARGV[1] or redis.call('HGET', KEYS[1], 'cno') ~= ARGV[2] then
  return 0
end
redis.call('HSET', KEYS[1], 'cand', '', 'cfresh', '')
local phone = redis.call('HGET', KEYS[1], 'phone')
if phone ~= '' then
  tell(phone, {t = 'takeover-withdrawn', s = ARGV[3], e = tonumber(redis.call('HGET', KEYS[1], 'epoch'))})
end
return 1
)lua";

// KEYS session; ARGV claim hash
constexpr std::string_view kForgetClaim = R"lua(
if redis.call('HGET', KEYS[1], 'cfresh') == ARGV[1] then
  redis.call('HSET', KEYS[1], 'cand', '', 'cfresh', '')
end
if redis.call('HGET', KEYS[1], 'claim') ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'claim', '', 'phone', '')
return 1
)lua";

// KEYS session; ARGV instance, epoch
constexpr std::string_view kPhoneLeft = R"lua(
if redis.call('HGET', KEYS[1], 'phone') ~= ARGV[1] or
   redis.call('HGET', KEYS[1], 'epoch') ~= ARGV[2] then return 0 end
-- Away from now on, for a takeover.
redis.call('HSET', KEYS[1], 'phone', '', 'seen', string.format('%d', nowMs()))
return 1
)lua";

// KEYS session, rate; ARGV epoch, limit, windowMs, message
constexpr std::string_view kRelay = R"lua(
local state = redis.call('HGET', KEYS[1], 'state')
if not state or state == 'ended' then return 'ended' end
if redis.call('HGET', KEYS[1], 'epoch') ~= ARGV[1] then return 'replaced' end
if not allow(KEYS[2], tonumber(ARGV[2]), tonumber(ARGV[3])) then return 'rate-limited' end
if ARGV[4] == '' then return 'sent' end
if redis.call('HGET', KEYS[1], 'popen') ~= '1' then return 'no-presenter' end
local presenter = redis.call('HGET', KEYS[1], 'presenter')
if redis.call('PUBLISH', 'clicker:i:' .. presenter, ARGV[4]) == 0 then return 'undelivered' end
return 'sent'
)lua";

// KEYS session; ARGV instance, epoch, sid, keptMs, staleMs, deadMs
constexpr std::string_view kCheck = R"lua(
local state = redis.call('HGET', KEYS[1], 'state')
if not state then return {'ended', 'expired'} end
if state == 'ended' then return {'ended', redis.call('HGET', KEYS[1], 'reason')} end
local holder = redis.call('HGET', KEYS[1], 'presenter')
if holder ~= '' and not alive(holder, tonumber(ARGV[5]), tonumber(ARGV[6])) then
  endSession(KEYS[1], ARGV[3], 'presenter-gone', tonumber(ARGV[4]))
  return {'ended', 'presenter-gone'}
end
if redis.call('HGET', KEYS[1], 'phone') ~= ARGV[1] or
   redis.call('HGET', KEYS[1], 'epoch') ~= ARGV[2] then return {'replaced'} end
return {'live', tonumber(redis.call('HGET', KEYS[1], 'popen'))}
)lua";

// Turns the raw digest into lower-case hex, two characters a byte: 40 for SHA-1, 64 for SHA-256.
// Claims are compared in Redis as plain text, so both sides of a comparison have to come from this
// same form.
std::string hexDigest(std::string_view text, const EVP_MD* kind) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, kind, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // The high four bits go first, so the byte 0xA7 is written as "a7": 0xA7 >> 4 is 10 and 0xA7 &
    // 15 is 7.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Claim secrets pass through here before they go into a script, so Redis holds and compares their
// hashes and never receives the secrets themselves.
std::string hexSha256(std::string_view text) { return hexDigest(text, EVP_sha256()); }

// The heartbeat script builds the same name from the sids in an instance's set, with the prefix
// written out in Lua. Change the two together, or the sessions of a dead instance are no longer
// found and ended.
std::string sessionKey(const std::string& sid) { return "clicker:s:" + sid; }

// Gives the bare number the scripts pass to tonumber and PEXPIRE: two seconds become "2000". A
// coarser duration converts implicitly without loss, while a finer one does not compile.
std::string ms(std::chrono::milliseconds d) { return std::to_string(d.count()); }

// Used when a script answers with something outside its agreed set, so that a mismatch between Lua
// and C++ reaches the caller as an error and not as some valid outcome. The argument is a short
// label for the operation, not the script's text.
Error unexpectedReply(const char* script) {
  return Error(std::string("redis: unexpected reply to ") + script);
}

// The text of element `i` of an array reply ("" when missing).
std::string textAt(const RedisReply& r, std::size_t i) {
  return i < r.elements.size() ? r.elements[i].text : std::string();
}
// A missing element reads as 0, which the callers take as "no" for a flag. The scripts' arrays
// differ in length with their outcome, so an index has to be read together with the outcome in
// element 0.
long long integerAt(const RedisReply& r, std::size_t i) {
  return i < r.elements.size() ? r.elements[i].integer : 0;
}

// Adapts a typed callback to the raw reply handler. A failed command skips `f` and hands its error
// on unchanged; `f` sees good replies only and may still return an error of its own for a reply it
// does not know.
template <class T, class F>
RedisReplyHandler mapReply(SessionStore::Done<T> done, F f) {
  return [done = std::move(done), f = std::move(f)](Result<RedisReply> r) {
    if (!r) return done(std::unexpected(r.error()));
    done(f(*r));
  };
}

}  // namespace

// The scripts publish events to this name and also count its subscribers to tell an instance that
// is cut off from one that is dead. An instance therefore has to be subscribed to exactly this
// channel; without it, relayed messages come back undelivered.
std::string instanceChannel(const std::string& instance) { return "clicker:i:" + instance; }

// The instance name is its identity in Redis: it marks whose presenter or phone a session has, and
// names the heartbeat entry, the set of held sessions and the channel. It has to differ between
// running processes, since two with one name would pass each other's ownership checks.
RedisSessionStore::RedisSessionStore(RedisClient& redis, StoreLimits limits, std::string instance)
    : redis_(redis), limits_(limits), instance_(std::move(instance)) {}

// Each script is sent whole once per connection at most: EVALSHA names it
// by its SHA-1, and Redis answers NOSCRIPT for one it has not seen since it
// started (or since SCRIPT FLUSH), which EVAL then loads.
// A script's first run on a connection sends it whole (EVAL), which loads
// it; later runs name it by its SHA-1 (EVALSHA), sent behind that one, so
// Redis knows it by then. Only a script cache emptied under a connection
// (SCRIPT FLUSH) answers NOSCRIPT; the script is then sent whole again.
// Sending it whole at once, rather than after a NOSCRIPT, keeps the
// operations in the order made: a retry would come after the operations
// sent meanwhile.
void RedisSessionStore::eval(std::string_view script, std::vector<std::string> keys,
                             std::vector<std::string> args, RedisReplyHandler done) {
  // The entry is made on a script's first use and then kept, so the body is joined and hashed
  // once. `script.data()` is read without its length, so a caller passes one of the whole script
  // constants, not a part of one.
  auto [known, added] = scripts_.try_emplace(script.data());
  if (added) {
    known->second.body = std::string(kPrelude) + std::string(script);
    // The SHA-1 has to cover prelude and script together, since Redis names a script by the hash
    // of the exact body it was sent.
    known->second.sha1 = hexDigest(known->second.body, EVP_sha1());
  }
  Script& named = known->second;
  std::uint64_t connection = redis_.stats().connects;
  // The connection count stands for the current connection. With connects at 3 and sentOn at 3 the
  // hash is enough; after a reconnect connects is 4, so the next run sends the body once more and
  // sets sentOn to 4.
  bool whole = named.sentOn != connection;
  // Marked when sending, not when the reply comes, so a second run made right behind the first
  // already uses the hash.
  named.sentOn = connection;
  // Redis splits what follows by this count: the first so many words become KEYS and the rest
  // ARGV. The relay, with two keys, sends "2", and its epoch is then ARGV[1].
  std::vector<std::string> command = {whole ? "EVAL" : "EVALSHA", whole ? named.body : named.sha1,
                                      std::to_string(keys.size())};
  for (auto& k : keys) command.push_back(std::move(k));
  for (auto& a : args) command.push_back(std::move(a));
  // The callback keeps its own copy of the command, because a retry needs the keys and arguments
  // again. It also refers to this store and to the script's entry, so both have to stay in place
  // until the reply has come, even while entries for other scripts are added.
  redis_.command(command, [this, &named, command, done = std::move(done)](Result<RedisReply> r) mutable {
    // Only a run by hash is retried. The second attempt carries the body and hands its reply
    // straight to `done`, so there is one retry at most; other errors go to the caller as they
    // are.
    if (!r && command[0] == "EVALSHA" && r.error().message().find("NOSCRIPT") != std::string::npos) {
      command[0] = "EVAL";
      command[1] = named.body;
      return redis_.command(std::move(command), std::move(done));
    }
    done(std::move(r));
  });
}

// Makes a waiting session that Redis drops by itself after pairingWait unless a presenter joins.
// The rate is checked before the number waiting, so an attempt turned away by the waiting limit
// has still used up one of the address's tokens, while one refused by the rate is not counted.
void RedisSessionStore::open(const std::string& address, const std::string& group,
                        const std::string& token, Done<Open> done) {
  std::string sid = sessionId(token);
  // The rate is counted per address and the waiting sessions per group, so addresses in one group
  // share the second limit. The waiting set is scored by deadline, and sessions past theirs are
  // removed before counting: with a limit of 3 and one of three expired, two remain and a new one
  // is opened.
  eval(kOpen, {"clicker:rt:" + address, sessionKey(sid), "clicker:w:" + group},
       {std::to_string(limits_.tokensPerMinute), "60000", ms(limits_.pairingWait),
        std::to_string(limits_.waitingPerAddress), sid},
       // Never Open::sessionCap: each instance caps its own presenters
       // (session_hub.h), and Redis holds no count of the sessions in all.
       mapReply<Open>(std::move(done), [](const RedisReply& r) -> Result<Open> {
         // These numbers are the script's return values and have to change along with it: 0 leaves
         // before anything but the rate is looked at, 2 comes from the waiting limit, and 1
         // follows the writes.
         switch (r.integer) {
           case 0: return Open::rateLimited;
           case 1: return Open::opened;
           case 2: return Open::waitingCap;
           default: return std::unexpected(unexpectedReply("open"));
         }
       }));
}

// Both a waiting and a paired session count as live. One that has ended and one Redis no longer
// has give the same false. Nothing is written, so asking does not prolong a session.
void RedisSessionStore::live(const std::string& token, Done<bool> done) {
  eval(kLive, {sessionKey(sessionId(token))}, {},
       mapReply<bool>(std::move(done), [](const RedisReply& r) -> Result<bool> {
         return r.integer == 1;
       }));
}

// Reserves the presenter's place for this instance and takes the expiry off the session, which
// from then on lasts until presenterLeft, or until a heartbeat finds the instance dead. Calling it
// again before the presenter has opened gives joined once more, so a lost answer can be retried.
void RedisSessionStore::joinPresenter(const std::string& token, Done<Join> done) {
  std::string sid = sessionId(token);
  eval(kJoin, {sessionKey(sid)},
       {instance_, sid, ms(limits_.endedKept), ms(limits_.instanceStale), ms(limits_.instanceDead)},
       mapReply<Join>(std::move(done), [](const RedisReply& r) -> Result<Join> {
         if (r.text == "joined") return Join::joined;
         if (r.text == "taken") return Join::taken;
         // Covers a session that is unknown or expired, one that has ended, and one ended by this
         // very call because the instance holding its place was no longer alive. A place held by a
         // live instance gives taken instead.
         if (r.text == "bad") return Join::badToken;
         return std::unexpected(unexpectedReply("join"));
       }));
}

// The second step after joinPresenter: it marks the session paired, takes it off the waiting count
// and tells the phone, if there is one. False means that this instance no longer holds the place,
// for instance because the session ended in between; nothing has been changed then.
void RedisSessionStore::presenterOpened(const std::string& token, Done<bool> done) {
  std::string sid = sessionId(token);
  eval(kOpened, {sessionKey(sid)}, {instance_, sid},
       mapReply<bool>(std::move(done), [](const RedisReply& r) -> Result<bool> {
         return r.integer == 1;
       }));
}

// The state is stored inverted, as `silent`, besides being sent to the phone now connected. A
// phone that connects later gets it from hello, so the event alone would not be enough. False
// means this instance does not hold the presenter's place.
void RedisSessionStore::presenterAnswering(const std::string& token, bool answering, Done<bool> done) {
  std::string sid = sessionId(token);
  eval(kAnswering, {sessionKey(sid)}, {instance_, sid, answering ? "1" : "0"},
       mapReply<bool>(std::move(done), [](const RedisReply& r) -> Result<bool> {
         return r.integer == 1;
       }));
}

// What happens depends on whether the presenter had opened. If so, the session ends with the
// reason presenter-gone. If not, the place is free again and the first deadline counts on: with
// 120 s to wait and a presenter leaving 50 s after the opening, the session gets an expiry of 70
// s, and with no time left it ends as expired. Both ways give true.
void RedisSessionStore::presenterLeft(const std::string& token, Done<bool> done) {
  std::string sid = sessionId(token);
  eval(kLeft, {sessionKey(sid)}, {instance_, sid, ms(limits_.endedKept)},
       mapReply<bool>(std::move(done), [](const RedisReply& r) -> Result<bool> {
         return r.integer == 1;
       }));
}

// Yields the number of sessions ended for dead instances. With instanceStale at 15 s and
// instanceDead at 60 s, an instance silent for 20 s is spared while its channel has a subscriber,
// and given up at 60 s regardless. If nobody has beaten for over 7.5 s, all get a fresh 15 s
// first.
void RedisSessionStore::beat(Done<long long> done) {
  // No keys are passed, because the script finds the other instances and their sessions as it
  // runs. Like the key names that open combines, this needs all the data on one Redis node, not
  // spread over a cluster.
  eval(kBeat, {},
       {instance_, ms(limits_.instanceStale), ms(limits_.instanceDead), ms(limits_.endedKept)},
       mapReply<long long>(std::move(done), [](const RedisReply& r) -> Result<long long> {
         return r.integer;
       }));
}

// If Redis still has the session, its claim and epoch are left alone; if not, it is made anew
// without a phone, which restorePhone can then add. The two may come in either order. The new
// deadline matters only if a presenter who has not opened leaves, since the session has no expiry
// while the place is held.
void RedisSessionStore::restorePresenter(const std::string& token, bool open, Done<bool> done) {
  std::string sid = sessionId(token);
  eval(kRestorePresenter, {sessionKey(sid)}, {instance_, sid, open ? "1" : "0", ms(limits_.pairingWait)},
       mapReply<bool>(std::move(done), [](const RedisReply& r) -> Result<bool> {
         return r.integer == 1;
       }));
}

namespace {

// Shared by check and restorePhone, whose scripts answer in the same form. {'live', 1} gives a
// live session with its presenter there, {'live', 0} one without, and {'ended', 'expired'} carries
// the reason along.
Result<SessionStore::Check> checkReply(const RedisReply& r) {
  using Check = SessionStore::Check;
  std::string state = textAt(r, 0);
  if (state == "live") return Check{Check::State::live, "", integerAt(r, 1) == 1};
  if (state == "replaced") return Check{Check::State::replaced, "", false};
  if (state == "ended") return Check{Check::State::ended, textAt(r, 1), false};
  return std::unexpected(unexpectedReply("check"));
}

}  // namespace

// Puts back the epoch the phone already has, so that a phone at epoch 4 can go on relaying with 4
// and need not say hello again. A claim or connection that Redis still has wins: if another phone
// has claimed the session, or this one has come back under a newer epoch, the answer is replaced.
void RedisSessionStore::restorePhone(const std::string& token, long long epoch, const std::string& secret,
                                Done<Check> done) {
  // The secret is hashed just as hello does it, or the phone's own claim would look like somebody
  // else's.
  eval(kRestorePhone, {sessionKey(sessionId(token))},
       {instance_, std::to_string(epoch), hexSha256(secret), ms(limits_.pairingWait)},
       mapReply<Check>(std::move(done), checkReply));
}

namespace {

// The reply of a takeover's script: "granted" (the asking phone now
// claims the session), "waiting", "ended" or "gone".
Result<SessionStore::Takeover> takeoverReply(const RedisReply& r) {
  using Takeover = SessionStore::Takeover;
  std::string state = textAt(r, 0);
  // For "gone" no field is set below, so the caller gets the defaults of the type, its state
  // included.
  Takeover t;
  if (state == "granted") {
    t.state = Takeover::State::granted;
    // Here the number is the session's new epoch, which the phone has to pass from now on; while
    // waiting, the same field holds the number of the request.
    t.number = integerAt(r, 1);
    t.presenter = integerAt(r, 2) == 1;
  } else if (state == "waiting") {
    t.state = Takeover::State::waiting;
    t.number = integerAt(r, 1);
    // The grace less the time the claiming phone has been away: with a grace of 10 s and 4 s away,
    // 6000 ms are left. It is above zero, because the script grants the takeover once the grace is
    // reached.
    t.wait = std::chrono::milliseconds(integerAt(r, 2));
    // Set when the claiming phone is connected and so could answer. Otherwise only the passing of
    // the grace can decide.
    t.asked = integerAt(r, 3) == 1;
  } else if (state == "ended") {
    t.state = Takeover::State::ended;
    t.reason = textAt(r, 1);
  } else if (state != "gone") {
    return std::unexpected(unexpectedReply("takeover"));
  }
  return t;
}

}  // namespace

// `claim` is the secret the phone already has, if any, and `fresh` a new one that counts if it
// gains the session. An unclaimed session is claimed with `fresh`, and a matching `claim` lets the
// phone return; both raise the epoch, which shuts out its earlier connection. With no match the
// hello is refused, or becomes a takeover request if `takeover` is set.
void RedisSessionStore::hello(const std::string& token, const std::string& claim,
                         const std::string& fresh, bool takeover, Done<Hello> done) {
  std::string sid = sessionId(token);
  // Repeating a hello with the same `fresh` is harmless: a claim made with it is recognised, and a
  // pending request keeps its number. A retry must therefore not draw a new secret, which would
  // count as another phone or another request.
  eval(kHello, {sessionKey(sid)},
       {instance_, sid, claim.empty() ? "" : hexSha256(claim), hexSha256(fresh), takeover ? "1" : "0",
        ms(limits_.takeoverGrace)},
       mapReply<Hello>(std::move(done), [](const RedisReply& r) -> Result<Hello> {
         std::string outcome = textAt(r, 0);
         // Starts as refused, so that reply needs no branch of its own, and the last condition
         // below lets through no outcome that is unknown.
         Hello h{Hello::Outcome::refused, "", 0, false};
         if (outcome == "ended") {
           h.outcome = Hello::Outcome::ended;
           h.reason = textAt(r, 1);
         } else if (outcome == "claimed" || outcome == "returned") {
           h.outcome = outcome == "claimed" ? Hello::Outcome::claimed : Hello::Outcome::returned;
           h.epoch = integerAt(r, 1);
           h.presenter = integerAt(r, 2) == 1;
           h.candidate = integerAt(r, 3) == 1;
           // The script reports silence, hence the inversion. It does so only for a presenter who
           // is there, so with no presenter this is true as well and has to be read together with
           // `presenter`.
           h.answering = integerAt(r, 4) != 1;
         } else if (outcome == "granted" || outcome == "waiting") {
           // The script passes on the takeover's own reply, so the same reader serves here. It can
           // be granted at once: if the claiming phone left 12 s ago and the grace is 10 s, there
           // is nothing to wait for. If that phone is connected, its time away starts at zero.
           auto t = takeoverReply(r);
           if (!t) return std::unexpected(t.error());
           h.outcome = Hello::Outcome::takeover;
           h.takeover = *t;
           // An epoch only when the takeover is granted. While it is waiting this is the request's
           // number, to be passed to takeoverCheck or withdrawTakeover and not to relay.
           h.epoch = t->number;
           h.presenter = t->presenter;
         } else if (outcome != "refused") {
           return std::unexpected(unexpectedReply("hello"));
         }
         return h;
       }));
}

// A request treats a connected phone as heard of just then; this puts in the time it has really
// been silent. With 7 s away and a grace of 10 s, the asking side's next check finds 3 s left.
// Yields 0 if the epoch is out of date or nobody is asking, 1 if the time was noted, and 2 if that
// granted the takeover.
void RedisSessionStore::takeoverSeen(const std::string& token, long long epoch,
                                std::chrono::milliseconds away, Done<long long> done) {
  std::string sid = sessionId(token);
  eval(kTakeoverSeen, {sessionKey(sid)},
       {instance_, std::to_string(epoch), ms(away), ms(limits_.takeoverGrace), sid},
       mapReply<long long>(std::move(done), [](const RedisReply& r) -> Result<long long> {
         return r.integer;
       }));
}

// Asking can itself grant the takeover, once the grace has run out; the granted event is then sent
// as well, so this instance may learn of one grant twice. "Gone" does not mean refused: a request
// already granted, denied, withdrawn or outbid has been cleared, and only the events tell which it
// was.
void RedisSessionStore::takeoverCheck(const std::string& token, long long number, Done<Takeover> done) {
  std::string sid = sessionId(token);
  eval(kTakeoverCheck, {sessionKey(sid)},
       {instance_, std::to_string(number), ms(limits_.takeoverGrace), sid},
       mapReply<Takeover>(std::move(done), takeoverReply));
}

// Counts only from the phone's current connection, by instance and epoch, and while a request is
// pending; otherwise it yields 0. Refusing yields 1, clears the request and tells the asking
// phone. Allowing yields 2 and raises the epoch, so the phone that allowed it can no longer relay
// with its old one.
void RedisSessionStore::answerTakeover(const std::string& token, long long epoch, bool allow,
                                  Done<long long> done) {
  std::string sid = sessionId(token);
  eval(kTakeoverAnswer, {sessionKey(sid)}, {instance_, std::to_string(epoch), allow ? "1" : "0", sid},
       mapReply<long long>(std::move(done), [](const RedisReply& r) -> Result<long long> {
         return r.integer;
       }));
}

// The number keeps a late withdrawal from hitting the wrong request: once request 4 has replaced
// request 3, withdrawing 3 changes nothing and gives false. When it does apply, a connected
// claiming phone is told that the question is off.
void RedisSessionStore::withdrawTakeover(const std::string& token, long long number, Done<bool> done) {
  std::string sid = sessionId(token);
  eval(kTakeoverWithdraw, {sessionKey(sid)}, {instance_, std::to_string(number), sid},
       mapReply<bool>(std::move(done), [](const RedisReply& r) -> Result<bool> {
         return r.integer == 1;
       }));
}

// Undoes what a hello with this secret achieved, whether it became the claim or only a pending
// request. True stands for a removed claim; dropping just a request gives false. Afterwards the
// next hello can claim the session, and since the epoch is not set back, that phone gets a higher
// one than any before it.
void RedisSessionStore::forgetClaim(const std::string& token, const std::string& fresh,
                               Done<bool> done) {
  eval(kForgetClaim, {sessionKey(sessionId(token))}, {hexSha256(fresh)},
       mapReply<bool>(std::move(done), [](const RedisReply& r) -> Result<bool> {
         return r.integer == 1;
       }));
}

// Keeps the claim, so the phone can return with its secret, and starts the time away that a
// takeover is measured by. The epoch guards against late calls: if the phone has already come back
// and moved from epoch 4 to 5, the end of connection 4 gives false and leaves the new one in
// place.
void RedisSessionStore::phoneLeft(const std::string& token, long long epoch, Done<bool> done) {
  eval(kPhoneLeft, {sessionKey(sessionId(token))}, {instance_, std::to_string(epoch)},
       mapReply<bool>(std::move(done), [](const RedisReply& r) -> Result<bool> {
         return r.integer == 1;
       }));
}

// The epoch is checked before the rate, so a replaced connection cannot use up the allowance of
// the current one. An empty message tests only the session, the epoch and the rate: it gives sent
// with no presenter there and publishes nothing.
void RedisSessionStore::relay(const std::string& token, long long epoch, const std::string& message,
                         Done<Relay> done) {
  std::string sid = sessionId(token);
  // The limit belongs to the session and not to a connection, so reconnecting does not reset it.
  // With commandsPerSecond at 20, a 21st message within 1000 ms is refused, and refused ones do
  // not count towards the window.
  eval(kRelay, {sessionKey(sid), "clicker:rc:" + sid},
       {std::to_string(epoch), std::to_string(limits_.commandsPerSecond), "1000", message},
       mapReply<Relay>(std::move(done), [](const RedisReply& r) -> Result<Relay> {
         // Means that the channel of the presenter's instance had a subscriber to receive the
         // message, not that the presenter has acted on it.
         if (r.text == "sent") return Relay::sent;
         if (r.text == "rate-limited") return Relay::rateLimited;
         if (r.text == "no-presenter") return Relay::noPresenter;
         if (r.text == "undelivered") return Relay::undelivered;
         if (r.text == "replaced") return Relay::replaced;
         if (r.text == "ended") return Relay::ended;
         return std::unexpected(unexpectedReply("relay"));
       }));
}

// Besides reading the state, this ends the session if the presenter's instance is dead, so a phone
// learns of it without waiting for another instance's heartbeat. A session that Redis has lost
// looks like an expired one here, so after a loss restorePhone has to come first.
void RedisSessionStore::check(const std::string& token, long long epoch, Done<Check> done) {
  std::string sid = sessionId(token);
  eval(kCheck, {sessionKey(sid)},
       {instance_, std::to_string(epoch), sid, ms(limits_.endedKept), ms(limits_.instanceStale),
        ms(limits_.instanceDead)},
       mapReply<Check>(std::move(done), checkReply));
}
