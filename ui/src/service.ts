/**
 * Everything the dashboard reads or changes goes through this interface, so the in-page
 * simulation and the desktop program's commands can stand in for each other. It is generated
 * from commands.json (scripts/contract.mjs): one operation per command, named by the row's
 * `method`, taking its `argument` and answering with its `record`.
 *
 * Every operation delivers asynchronously. A failure rejects with an `Error` whose message is
 * the text to show the user (an implementation that receives bare error texts wraps them).
 *
 * The install's `name` is the `name` of one of the state's `softwares` entries. The standalone
 * demonstration has no back end, and so none of the operations whose row says `"simulated":
 * false`: it cannot recompute the log's hash chain (nothing can vouch for its log, and the page
 * shows the control disabled), save a report into the user's documents folder, or take an
 * administrator's decisions on the machine's own record (accept a baseline item or some
 * high-risk ports as they are, with a reason, an approver and an expiry date; end such a
 * waiver by its id; take back a remediation by its success entry where the machine allows).
 */
export type { SecurityService } from "../generated/contract";
