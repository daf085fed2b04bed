// Records, commands and events exchanged with the core, generated from
// contract/contract.json (ui/scripts/gen-contract.mjs) so that the page and the
// core's route table are checked against one description.
export type * from './contract.gen';
