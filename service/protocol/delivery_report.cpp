/*
 * Builds callbacks for the outcome of one command: the counting one updates the metrics and then
 * calls the next, which can be the one that answers the phone. A command may have two outcomes,
 * unconfirmed and later taken, so each callback keeps a flag of its own between calls. The metrics
 * and the refusal log are held by reference and must outlive the callbacks.
 */
#include "delivery_report.h"

#include "phone_wire.h"
#include "refusal_log.h"

std::function<void(Delivery)> countDelivery(Metrics& metrics, std::function<void(Delivery)> next) {
  return [&metrics, next = std::move(next), written = false](Delivery d) mutable {
    switch (d) {
      case Delivery::taken:
      case Delivery::unconfirmed:
        // Unconfirmed followed by taken counts one command relayed, one unconfirmed and one taken.
        if (!written) metrics.commandRelayed();
        written = true;
        if (d == Delivery::taken) {
          metrics.commandTaken();
        } else {
          metrics.commandUnconfirmed();
        }
        break;
      case Delivery::undelivered:
      case Delivery::busy:
      case Delivery::stalled:
        break;
    }
    next(d);
  };
}

std::function<void(Delivery)> reportToPhone(std::weak_ptr<Peer> phone, std::uint64_t id,
                                            std::string sessionHash, RefusalLog& refusals) {
  return [phone = std::move(phone), id, hash = std::move(sessionHash), &refusals,
          toldUnconfirmed = false](Delivery d) mutable {
    // The weak pointer keeps a pending command from holding the phone alive; refusals are counted
    // and logged even when it has gone.
    auto peer = phone.lock();
    switch (d) {
      case Delivery::taken:
        if (peer) peer->send(phone_wire::ack(id, toldUnconfirmed));
        return;
      case Delivery::unconfirmed:
        toldUnconfirmed = true;
        if (peer) peer->send(phone_wire::unconfirmed(id));
        return;
      case Delivery::undelivered:
        refusals.refuse(Refusal::noPresenter, "command_refused",
                        {{"reason", "undelivered"}, {"session", hash}});
        if (peer) peer->send(phone_wire::rejected(id, "undelivered"));
        return;
      case Delivery::busy:
        refusals.refuse(Refusal::presenterBusy, "command_refused",
                        {{"reason", "presenter_busy"}, {"session", hash}});
        if (peer) peer->send(phone_wire::rejected(id, Refusal::presenterBusy));
        return;
      // Counted under the same refusal as busy; the log reason and the reply tell them apart.
      case Delivery::stalled:
        refusals.refuse(Refusal::presenterBusy, "command_refused",
                        {{"reason", "presenter_stalled"}, {"session", hash}});
        if (peer) peer->send(phone_wire::rejected(id, "presenter-stalled"));
        return;
    }
  };
}
