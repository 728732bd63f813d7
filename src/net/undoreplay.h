#pragma once

// Start-up repair after a run that was killed: before the login, every route
// and resolver change that the undo journal still holds is put back (routes
// the client added are deleted, routes it deleted are added again, the
// resolver gets its original setting). Safe to call when there is nothing to
// undo; without the rights to change the system, the journal is kept for a
// later run.
namespace dz::net {

void replayUndoJournal();

}  // namespace dz::net
