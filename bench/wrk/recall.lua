-- wrk scenario: see bench/README.md.
local common = require("common")
common.scenario(common.recall)
