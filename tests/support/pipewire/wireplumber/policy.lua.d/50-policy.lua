-- SPDX-License-Identifier: MIT
-- The stock scripts that link a stream to its target (create-item.lua makes a session
-- item of every Video/*, Audio/* and Stream/* node, policy-node.lua links them).
-- No default nodes here: "move" and "follow" need the default-nodes plug-in.
components = {}

local policy = { ["move"] = false, ["follow"] = false, ["audio.no-dsp"] = false }

local function module(name)
  table.insert(components, { "libwireplumber-module-" .. name, type = "module" })
end

local function script(name, args)
  table.insert(components, { name, type = "script/lua", args = args })
end

module("si-node")
module("si-audio-adapter")
module("si-standard-link")
-- policy-node.lua watches SiEndpoint objects, a type this module registers.
module("si-audio-endpoint")
script("create-item.lua", policy)
script("policy-node.lua", policy)
