-- wrk scenario: 60% recall, 20% read by id, 15% intake, 5% list.
local common = require("common")
common.scenario(function()
  local r = math.random(100)
  if r <= 60 then return common.recall() end
  if r <= 80 then return common.read() end
  if r <= 95 then return common.intake() end
  return common.list()
end)
