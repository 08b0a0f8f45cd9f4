// The entries through which the root's command table runs the knowledge commands that change a
// store or the graph (their names, options and help texts are declared in that table; status and
// log are commands/knowledge_reports').
#include "platform/cli.h"
#include "velmora/commands/knowledge.h"
#include "velmora/core/command_context.h"

namespace {

namespace knowledge = velmora::commands::knowledge;
using knowledge::guarded;
using velmora::core::command_context;

}  // namespace

VELMORA_COMMAND(knowledge_commit) {
  guarded([&] { knowledge::commit(args.text("investigation"), context, args.text("m")); });
}

VELMORA_COMMAND(knowledge_export) {
  guarded([&] {
    knowledge::export_knowledge(args.text("investigation"), context, args.text("format"), args.given_text("output"));
  });
}

VELMORA_COMMAND(knowledge_restore) {
  guarded([&] { knowledge::restore(args.text("commit_hash"), args.text("inv"), context); });
}

VELMORA_COMMAND(knowledge_push) {
  guarded([&] { knowledge::push(args.text("investigation"), context, args.text("remote")); });
}

VELMORA_COMMAND(knowledge_fetch) {
  guarded(
      [&] { knowledge::fetch(context.console(), context.global(), args.text("source"), args.non_empty("commit")); });
}

VELMORA_COMMAND(knowledge_import) {
  guarded([&] {
    knowledge::import_knowledge(args.text("source"), context, args.given_text("as"), args.flag("newid"),
                                args.flag("force"));
  });
}

VELMORA_COMMAND(knowledge_merge) {
  guarded([&] {
    knowledge::merge(args.text("source"), args.text("into"), context,
                     args.given_text("merger").value_or(velmora::mergers::DEFAULT_MERGER));
  });
}
