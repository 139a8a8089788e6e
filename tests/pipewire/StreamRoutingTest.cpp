/*
 * Drives the routing rules with hand-built streams and a graph of three nodes, so no PipeWire has
 * to run. One table puts each stream through decide, wanted and declined: what to do now, whether
 * the stream belongs in the chain even if it cannot go there yet, and whether something speaks
 * against it. Live metadata outranks both the stream's own target and the saved device. A second
 * test covers the lookup that turns a target's text into a node.
 */
#include "pipewire/StreamRouting.h"

#include <gtest/gtest.h>

namespace {

using StreamRouting::Decision;

// Two sinks, "a" the default and the chain's, "b" the other, and a tap of ours.
StreamRouting::Graph graph(bool sinkIsDefault = true) {
    // Each node has its global id, its serial and its name. The serials are the ids plus 100, so
    // mixing the two up cannot pass by accident: "41" is an id here but no node's serial.
    StreamRouting::Graph g;
    g.nodes = {{40, "140", QStringLiteral("a")},
               {41, "141", QStringLiteral("b")},
               {50, "150", QStringLiteral("murvale-vove-tap")}};
    g.sink = 40;
    g.sinkIsDefault = sinkIsDefault;
    return g;
}

// A stream of another program that the session manager placed on sink "a".
StreamRouting::Stream onSink() {
    StreamRouting::Stream s;
    s.onSink = true;
    return s;
}

// A stream that was already moved. Its metadata names our tap; another value there shows that the
// user has changed the target since.
StreamRouting::Stream inChain() {
    StreamRouting::Stream s;
    s.inChain = true;
    s.metadataObject = "murvale-vove-tap";
    return s;
}

// Takes the stream by value and returns the changed copy, so a table row states just how it
// differs from onSink() or inChain().
template <class F> StreamRouting::Stream with(StreamRouting::Stream s, F change) {
    change(s);
    return s;
}

// Names make a failed comparison readable. A value other than move and leave is printed as "give
// back".
const char* decisionName(Decision d) {
    return d == Decision::move ? "move" : d == Decision::leave ? "leave" : "give back";
}

// A stream outside the chain is moved or left, and only one inside is given back. Stopping the
// chain changes the decision but not wanted, so the stream still counts as one to move once the
// chain runs. A stream that is linked nowhere is neither wanted nor declined: nothing can be said
// about it yet.
TEST(StreamRoutingTest, DecidesFromTheStreamsTargetsItsSavedDeviceAndTheDefault) {
    using S = StreamRouting::Stream;
    const struct {
        const char* what;
        S stream;
        bool sinkIsDefault;
        bool running;
        Decision decision;
        bool wanted;
        bool declined;
    } cases[] = {
        {"nothing pins it", onSink(), true, true, Decision::move, true, false},
        {"chain stopped", onSink(), true, false, Decision::leave, true, false},
        {"our own stream", with(onSink(), [](S& s) { s.own = true; }), true, true,
         Decision::leave, false, true},
        {"pinned by metadata serial", with(onSink(), [](S& s) { s.metadataObject = "141"; }),
         true, true, Decision::leave, false, true},
        {"pinned by metadata id", with(onSink(), [](S& s) { s.metadataNode = "41"; }), true,
         true, Decision::leave, false, true},
        {"pinned by metadata to the sink",
         with(onSink(), [](S& s) { s.metadataObject = "140"; }), true, true, Decision::move,
         true, false},
        {"pinned to a gone node", with(onSink(), [](S& s) { s.metadataObject = "999"; }), true,
         true, Decision::leave, false, true},
        {"moved back: -1 over a saved device the file still names", with(onSink(),
                                                                         [](S& s) {
                                                                             // -1 in the metadata stands for the default device,
                                                                             // which is the sink here. The stream is moved
                                                                             // although "b" is still saved, because the metadata
                                                                             // is newer than the file.
                                                                             s.metadataObject =
                                                                                 "-1";
                                                                             s.metadataNode = "-1";
                                                                             s.savedTarget =
                                                                                 "b";
                                                                         }),
         true, true, Decision::move, true, false},
        {"-1 as target.node alone", with(onSink(),
                                         [](S& s) {
                                             // Either key may carry the -1; target.object is not
                                             // needed as well.
                                             s.metadataNode = "-1";
                                             s.savedTarget = "b";
                                         }),
         true, true, Decision::move, true, false},
        {"moved back by name", with(onSink(),
                                    [](S& s) {
                                        // Id 40 and serial 140 are both node "a", the sink, so the
                                        // two keys agree and override the saved "b".
                                        s.metadataNode = "40";
                                        s.metadataObject = "140";
                                        s.savedTarget = "b";
                                    }),
         true, true, Decision::move, true, false},
        {"moved back: its keys removed, the file still naming the other device",
         with(onSink(),
              [](S& s) {
                  // With the keys gone, no metadata is left to outrank the file, so this flag has
                  // to carry the news. Without it the row would equal "saved for a present
                  // device", which is left alone.
                  s.pinLifted = true;
                  s.savedTarget = "b";
              }),
         true, true, Decision::move, true, false},
        {"pinned by its own target.object", with(onSink(), [](S& s) { s.propertyObject = "b"; }),
         true, true, Decision::leave, false, true},
        {"pinned by its own node.target", with(onSink(), [](S& s) { s.propertyNode = "41"; }),
         true, true, Decision::leave, false, true},
        {"the metadata over its own target", with(onSink(),
                                                  [](S& s) {
                                                      // Alone, this property would keep the stream out of
                                                      // the chain, as two rows further up show.
                                                      s.propertyObject = "b";
                                                      s.metadataObject = "-1";
                                                  }),
         true, true, Decision::move, true, false},
        {"saved for a present device", with(onSink(), [](S& s) { s.savedTarget = "b"; }), true,
         true, Decision::leave, false, true},
        {"saved for an unplugged device",
         with(onSink(), [](S& s) { s.savedTarget = "usb-headphones"; }), true, true,
         Decision::leave, false, true},
        {"saved for the sink, no key to derive it from",
         with(onSink(), [](S& s) { s.savedTarget = "a"; }), true, true, Decision::leave, false,
         true},
        {"saved for the sink and restored as target.node", with(onSink(),
                                                                [](S& s) {
                                                                    // A saved sink is not enough for a move, as the row
                                                                    // above shows. The id 40 restored to target.node is
                                                                    // what makes the difference.
                                                                    s.savedTarget = "a";
                                                                    s.metadataNode = "40";
                                                                }),
         true, true, Decision::move, true, false},
        {"saved, but restoring is off", with(onSink(),
                                             [](S& s) {
                                                 // With restoring off the saved device has no effect,
                                                 // and the stream is treated like one that nothing
                                                 // pins.
                                                 s.savedTarget = "b";
                                                 s.restoreTarget = false;
                                             }),
         true, true, Decision::move, true, false},
        {"a leftover key of ours", with(onSink(), [](S& s) { s.metadataObject = "murvale-vove-x"; }),
         true, true, Decision::move, true, false},
        {"plays on another device", with(S{}, [](S& s) { s.elsewhere = true; }), true, true,
         Decision::leave, false, true},
        {"linked nowhere yet", S{}, true, true, Decision::leave, false, false},
        {"default changed", onSink(), false, true, Decision::leave, false, true},

        {"in the chain", inChain(), true, true, Decision::leave, true, false},
        {"in the chain, its target.node kept",
         with(inChain(), [](S& s) { s.metadataNode = "40"; }), true, true, Decision::leave, true,
         false},
        {"in the chain, the file lagging", with(inChain(), [](S& s) { s.savedTarget = "b"; }),
         true, true, Decision::leave, true, false},
        {"in the chain, stopped", inChain(), true, false, Decision::giveBack, true, false},
        {"in the chain, default changed", inChain(), false, true, Decision::giveBack, false,
         false},
        {"in the chain, the user moved it", with(inChain(), [](S& s) { s.metadataObject = "141"; }),
         true, true, Decision::giveBack, false, false},
        {"in the chain, the user sent it to the default",
         with(inChain(), [](S& s) { s.metadataObject = "-1"; }), true, true, Decision::giveBack,
         true, false},
        {"in the chain, the user wrote target.node",
         with(inChain(), [](S& s) { s.metadataNode = "41"; }), true, true, Decision::giveBack,
         false, false},
    };
    // wanted and declined are not told whether the chain runs, so their expected values must hold
    // in both states.
    for (const auto& c : cases) {
        const auto g = graph(c.sinkIsDefault);
        // The std::string on one side makes this a comparison of text; two plain char pointers
        // would be compared by address.
        EXPECT_EQ(decisionName(StreamRouting::decide(c.stream, g, c.running)),
                  std::string(decisionName(c.decision)))
            << c.what;
        EXPECT_EQ(StreamRouting::wanted(c.stream, g), c.wanted) << c.what;
        EXPECT_EQ(StreamRouting::declined(c.stream, g), c.declined) << c.what;
    }
}

// The flag tells which key the text comes from: true for target.object, read as a serial or a
// name, false for target.node, read as a global id.
TEST(StreamRoutingTest, ReadsTargetsAsTheSessionManagerDoes) {
    const auto g = graph();
    EXPECT_EQ(StreamRouting::targetNode(g, "141", true), 41u) << "a serial";
    EXPECT_EQ(StreamRouting::targetNode(g, "41", false), 41u) << "a global id";
    EXPECT_EQ(StreamRouting::targetNode(g, "41", true), std::nullopt) << "an id is no serial";
    EXPECT_EQ(StreamRouting::targetNode(g, "b", true), 41u) << "a name";
    // A name without a node has no answer here, yet decide still leaves a stream saved for such a
    // device alone.
    EXPECT_EQ(StreamRouting::targetNode(g, "usb-headphones", true), std::nullopt);
}

} // namespace
