/*
 * Reads every server protocol from the configuration database and hands each one to the agent's
 * output unit according to its kind. Run then launches the output libraries and starts the unit
 * only when a processor is running. UseOutputUnit registers this as the process's output
 * dispatcher, and each dispatch makes a new agent.
 */
#include "right/agent/output_dispatch.h"

#include "right/agent/agent.h"
#include "right/outputs/outputs.h"
#include "right/rightdb/rightdb.h"

namespace right::agent {

void agent::taskDispatch(const std::shared_ptr<utils::sqldb::DB>& db) {
  for (const auto& p : rightdb::GetServerProtocols(db)) {
    switch (p.Simple) {
      case 0:
        outputs.SetComplexOutputConfigure(p.Name, db, p.DllName);
        break;
      case 1: {
        auto tags = rightdb::GetTags(db, p.Name, p.SubTable);
        if (tags.empty()) {
          // The protocol is left out after logging, and the loop goes on with the next one.
          outputs::Log().Errorf("output [%s] tags is nil", p.Name);
          break;
        }
        outputs.SetSimpleOutputConfigure(p.Name, p.Advance, std::move(tags), p.DllName);
        break;
      }
      case 2: {
        auto tree = rightdb::GetChannels(db, p.Name, p.SubTable);
        if (!tree.empty()) outputs.SetMultiOutputConfigure(p.Name, std::move(tree), p.DllName);
        break;
      }
      default:
        break;
    }
  }
}

void agent::Run(std::stop_token ctx, const std::shared_ptr<utils::sqldb::DB>& db) {
  taskDispatch(db);
  outputs.DriverLaunch();
  // With no running processor, Start is never called, so a database without usable protocols
  // starts nothing.
  if (outputs.RunningProcessors() > 0) outputs.Start(ctx);
}

void UseOutputUnit() {
  SetOutputDispatcher([](std::stop_token ctx, const std::shared_ptr<utils::sqldb::DB>& db) {
    // The outputs run until the process ends; the process never ends its
    // start context, so the dispatcher is never destroyed.
    auto* a = new agent();
    a->Run(ctx, db);
  });
}

}  // namespace right::agent
